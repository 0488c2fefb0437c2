import { test } from "node:test";
import assert from "node:assert/strict";

import {
  attach_highlights, changed_turns, find_transcript_matches, search_count, segment_update_args, speaker_colour_map,
  speaker_longest_turns, speaker_rename, split_at_matches, step_index, transcript_paragraphs,
  transcript_plain_text, voice_sample_end, voice_sample_path, replaced_all_text, segments_transcript,
} from "../../ui/src/transcript_view.js";

const seg = (start, end, text, speaker) => ({ start_seconds: start, end_seconds: end, text, ...(speaker === undefined ? {} : { speaker }) });

test("find_transcript_matches is exact, case-sensitive and never overlaps", () => {
  const cases = [
    { name: "aa in aaaa", segments: [seg(0, 1, "aaaa")], query: "aa", matches: [[0, 0], [0, 2]] },
    { name: "empty query", segments: [seg(0, 1, "aaaa")], query: "", matches: [] },
    { name: "capital does not match lower case", segments: [seg(0, 1, "the plan")], query: "Plan", matches: [] },
    { name: "across segments in order", segments: [seg(0, 1, "no"), seg(1, 2, "a b a")], query: "a",
      matches: [[1, 0], [1, 4]] },
    { name: "one character query steps by one", segments: [seg(0, 1, "xxx")], query: "x", matches: [[0, 0], [0, 1], [0, 2]] },
    { name: "segment without text", segments: [{ start_seconds: 0, end_seconds: 1 }], query: "a", matches: [] },
    { name: "markup characters are plain text", segments: [seg(0, 1, "<b>bold</b>")], query: "<b>", matches: [[0, 0]] },
  ];
  for (const c of cases) {
    const got = find_transcript_matches(c.segments, c.query).map((m) => [m.segmentIndex, m.offset]);
    assert.deepEqual(got, c.matches, c.name);
  }
});

test("split_at_matches cuts the text at the same offsets and marks the current one", () => {
  const pieces = (text, query, current) => split_at_matches(text, query, current)
    .map((p) => (p.mark ? (p.current ? `[*${p.text}]` : `[${p.text}]`) : p.text)).join("|");
  const cases = [
    ["aaaa", "aa", 2, "[aa]|[*aa]"],
    ["xaaay", "aa", -1, "x|[aa]|ay"],
    ["no match", "zz", -1, "no match"],
    ["", "a", -1, ""],
    ["<img src=x>", "src", 5, "<img |[*src]|=x>"],
  ];
  for (const [text, query, current, expected] of cases) assert.equal(pieces(text, query, current), expected, text);
  // Nothing lost: the pieces put together give the text back.
  const text = "a banana and a bandana";
  assert.equal(split_at_matches(text, "an").map((p) => p.text).join(""), text);
});

test("changed_turns: the turns to draw again after an edit, or null when all must be", () => {
  const before = [seg(0, 2, "Hello", "Ana"), seg(2, 4, "there"), seg(4, 6, "again", "You")];
  const cases = [
    { name: "the same list", after: before, changed: [] },
    { name: "equal copies", after: before.map((s) => ({ ...s })), changed: [] },
    { name: "one text", after: [before[0], seg(2, 4, "there!"), before[2]], changed: [1] },
    { name: "a speaker set", after: [before[0], seg(2, 4, "there", "Ben"), before[2]], changed: [1] },
    { name: "a speaker cleared", after: [seg(0, 2, "Hello", null), before[1], before[2]], changed: [0] },
    { name: "a missing speaker reads as none", after: [before[0], seg(2, 4, "there", null), before[2]], changed: [] },
    { name: "an end", after: [before[0], before[1], seg(4, 7, "again", "You")], changed: [2] },
    { name: "two texts (replace all)", after: [seg(0, 2, "Hi", "Ana"), before[1], seg(4, 6, "agin", "You")], changed: [0, 2] },
    { name: "a start moved", after: [before[0], seg(2.5, 4, "there"), before[2]], changed: null },
    { name: "a turn fewer", after: before.slice(1), changed: null },
    { name: "nothing before", before: null, after: before, changed: null },
  ];
  for (const c of cases) assert.deepEqual(changed_turns(c.before === undefined ? before : c.before, c.after), c.changed, c.name);
});

test("search_count and step_index: 1 of 2, Next wraps, Previous wraps back", () => {
  const matches = find_transcript_matches([seg(0, 1, "aaaa")], "aa");
  assert.deepEqual(search_count(matches, 0), { index: 0, text: "1 of 2" });
  assert.deepEqual(search_count(matches, 5), { index: 0, text: "1 of 2" }, "an index beyond the last resets");
  assert.deepEqual(search_count([], 3), { index: 0, text: "0 matches" });
  let index = 0;
  index = step_index(index, 1, 2);
  assert.equal(index, 1);
  index = step_index(index, 1, 2);
  assert.equal(index, 0, "Next twice returns to the first");
  assert.equal(step_index(0, -1, 2), 1, "Previous from the first goes to the last");
  assert.equal(replaced_all_text(1), "Replaced 1 transcript match.");
  assert.equal(replaced_all_text(2), "Replaced 2 transcript matches.");
  assert.equal(replaced_all_text(0), "Replaced 0 transcript matches.");
});

test("attach_highlights puts each highlight on the last turn starting at or before it", () => {
  const items = [seg(5, 10, "a"), seg(10, 20, "b"), seg(20, 30, "c")];
  const start = (s) => s.start_seconds;
  const cases = [
    { name: "before the first turn", highlights: [1], expected: [[0, [1]]] },
    { name: "two inside one turn keep their order", highlights: [15, 12], expected: [[1, [15, 12]]] },
    { name: "exactly at a start", highlights: [10], expected: [[1, [10]]] },
    { name: "after the last start", highlights: [99], expected: [[2, [99]]] },
    { name: "none", highlights: [], expected: [] },
  ];
  for (const c of cases) assert.deepEqual([...attach_highlights(c.highlights, items, start)], c.expected, c.name);
  assert.deepEqual([...attach_highlights([3], [], start)], [], "no turns");
});

test("transcript_paragraphs splits at sentence ends before a capital and fills paragraphs past 420 characters", () => {
  const long = `${"word ".repeat(199)}ends.`; // one sentence of 1,000 characters
  assert.equal(long.length, 1000);
  const sentence = (n) => `${"x".repeat(n - 1)}.`;
  const cases = [
    { name: "blank", text: "  ", paragraphs: [] },
    { name: "one 1,000-character sentence stays one paragraph", text: long, paragraphs: [long] },
    { name: "short sentences share a paragraph", text: "One. Two! Three? Four.", paragraphs: ["One. Two! Three? Four."] },
    { name: "no split before a lower-case word", text: "e.g. this stays", paragraphs: ["e.g. this stays"] },
    { name: "runs of white space become one blank at a split", text: "One.\n\n  Two.", paragraphs: ["One. Two."] },
    { name: "a new paragraph once the last is longer than 420",
      text: `${sentence(421)} A${sentence(10)} B.`, paragraphs: [sentence(421), `A${sentence(10)} B.`] },
    { name: "exactly 420 still takes the next sentence",
      text: `${sentence(420)} Next.`, paragraphs: [`${sentence(420)} Next.`] },
  ];
  for (const c of cases) assert.deepEqual(transcript_paragraphs(c.text), c.paragraphs, c.name);
});

test("speaker_colour_map gives You colour 1 and the others 0, 2, 3 in order of first appearance", () => {
  const segments = ["Ana", "You", "Ben", "Ana", "Cleo", "Dan", "", null, "Eve"].map((s, i) => seg(i, i + 1, "t", s));
  assert.deepEqual([...speaker_colour_map(segments)], [["Ana", 0], ["You", 1], ["Ben", 2], ["Cleo", 3], ["Dan", 0], ["Eve", 2]]);
  assert.deepEqual([...speaker_colour_map([])], []);
});

test("speaker_longest_turns picks each speaker's longest segment, the first of equal ones", () => {
  const segments = [
    seg(0, 4, "a", "Ana"), seg(4, 6, "b", "You"), seg(6, 10, "c", "Ana"), seg(10, 30, "d", "You"),
    seg(30, 29, "e", "Ben"), seg(31, 32, "f"), seg(32, 33, "g", "Ben"),
  ];
  const turns = speaker_longest_turns(segments).map((t) => [t.speaker, t.index, t.count]);
  assert.deepEqual(turns, [["Ana", 0, 2], ["You", 3, 2], ["Ben", 6, 2]]);
  assert.deepEqual(speaker_longest_turns([seg(0, 1, "x")]), []);
});

test("voice samples: at most 8 seconds, from the speaker's own track", () => {
  assert.equal(voice_sample_end(seg(10, 30, "x")), 18, "a 20 s turn plays its first 8 s");
  assert.equal(voice_sample_end(seg(10, 13, "x")), 13);
  const meeting = { microphone_path: "/m/microphone.wav", system_audio_path: "/m/system-audio.wav", mixed_audio_path: "/m/meeting.wav" };
  const cases = [
    [meeting, "You", "/m/microphone.wav"],
    [meeting, "Ana", "/m/system-audio.wav"],
    [{ ...meeting, system_audio_path: "" }, "Ana", "/m/meeting.wav"],
    [{ ...meeting, microphone_path: "" }, "You", "/m/meeting.wav"],
    [{ microphone_path: "", system_audio_path: "", mixed_audio_path: null }, "Ana", null],
  ];
  for (const [m, speaker, path] of cases) assert.equal(voice_sample_path(m, speaker), path, `${speaker} ${path}`);
});

test("transcript_plain_text names speakers and falls back to the stored transcript", () => {
  const cases = [
    { name: "speakers and plain turns, blank ones left out",
      segments: [seg(0, 1, " Hello ", "Ana"), seg(1, 2, "  "), seg(2, 3, "Plain.")], transcript: "ignored",
      text: "Ana: Hello\n\nPlain." },
    { name: "no segments", segments: [], transcript: "  Stored text. ", text: "Stored text." },
    { name: "only blank segments", segments: [seg(0, 1, " ")], transcript: "Kept", text: "Kept" },
    { name: "nothing at all", segments: [], transcript: "", text: "" },
  ];
  for (const c of cases) assert.equal(transcript_plain_text({ transcript: c.transcript }, c.segments), c.text, c.name);
  assert.equal(segments_transcript([seg(0, 1, " a "), seg(1, 2, ""), seg(2, 3, "b")]), "a b");
});

test("segment_update_args sends the speaker only when it changes", () => {
  const labelled = seg(12.5, 14, "Old text", "Ana");
  const unlabelled = seg(3, 4, "Text");
  const base = { meetingId: "m1", startSeconds: 12.5, originalText: "Old text" };
  const cases = [
    { name: "unchanged sends nothing", segment: labelled, text: " Old text ", speaker: "Ana ", args: null },
    { name: "missing speaker counts as empty", segment: unlabelled, text: "Text", speaker: "", args: null },
    { name: "new text only", segment: labelled, text: "New text", speaker: "Ana", args: { ...base, newText: "New text" } },
    { name: "cleared speaker sends an empty speaker", segment: labelled, text: "Old text", speaker: "  ",
      args: { ...base, newText: "Old text", speaker: "" } },
    { name: "a speaker for an unlabelled turn", segment: unlabelled, text: "Text", speaker: "Ben",
      args: { meetingId: "m1", startSeconds: 3, originalText: "Text", newText: "Text", speaker: "Ben" } },
  ];
  for (const c of cases) assert.deepEqual(segment_update_args("m1", c.segment, c.text, c.speaker), c.args, c.name);
});

test("speaker_rename merges into another speaker but never into You", () => {
  const segments = [seg(0, 1, "a", "Ana"), seg(1, 2, "b", "Ben"), seg(2, 3, "c", "You")];
  const cases = [
    ["Ana", "Ana", null],
    ["Ana", "   ", null],
    ["Ana", " Carla ", { newName: "Carla", merge: false }],
    ["Ana", "Ben", { newName: "Ben", merge: true }],
    ["Ana", "You", { newName: "You", merge: false }],
  ];
  for (const [old, name, expected] of cases) assert.deepEqual(speaker_rename(segments, old, name), expected, `${old} → ${name}`);
});
