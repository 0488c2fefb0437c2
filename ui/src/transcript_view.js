// The transcript's rules, kept free of the DOM so that `node --test` checks them: speaker
// colours, which turn a highlight belongs to, exact-text matches and how a text splits
// around them, paragraphs of a plain transcript, the roster's longest turns, the text
// copied to the clipboard, and what a segment edit sends.

// ---- speakers

// "You" takes colour 1; every other speaker, in order of first appearance, 0, 2, 3, 0, …
const OTHER_COLOURS = [0, 2, 3];

export function speaker_colour_map(segments) {
  const map = new Map();
  let others = 0;
  for (const segment of segments ?? []) {
    const speaker = segment?.speaker;
    if (!speaker || map.has(speaker)) continue;
    if (speaker === "You") map.set(speaker, 1);
    else map.set(speaker, OTHER_COLOURS[others++ % OTHER_COLOURS.length]);
  }
  return map;
}

export const speaker_colour = (map, speaker) => (speaker && map.has(speaker) ? map.get(speaker) : 0);

// Each named speaker, in order of first appearance, with the index of its longest
// segment (end − start, at least 0; the first of equal ones wins) and its segment count.
export function speaker_longest_turns(segments) {
  const bySpeaker = new Map();
  (segments ?? []).forEach((segment, index) => {
    const speaker = segment?.speaker;
    if (!speaker) return;
    const length = Math.max(0, Number(segment.end_seconds) - Number(segment.start_seconds)) || 0;
    const entry = bySpeaker.get(speaker);
    if (!entry) {
      bySpeaker.set(speaker, { speaker, index, length, count: 1 });
      return;
    }
    entry.count += 1;
    if (length > entry.length) Object.assign(entry, { index, length });
  });
  return [...bySpeaker.values()].map(({ speaker, index, count }) => ({ speaker, index, segment: segments[index], count }));
}

export const count_text = (count, one, many) => `${count} ${count === 1 ? one : many}`;

// A voice sample plays from the turn's start for at most 8 seconds.
export const VOICE_SAMPLE_SECONDS = 8;
export const voice_sample_end = (segment) =>
  Math.min(Number(segment.end_seconds), Number(segment.start_seconds) + VOICE_SAMPLE_SECONDS);

// The track that holds a speaker's voice: the microphone for "You", else the system audio,
// else the mix; null when the audio is gone.
export function voice_sample_path(meeting, speaker) {
  const own = speaker === "You" ? meeting?.microphone_path : meeting?.system_audio_path;
  return own || meeting?.mixed_audio_path || null;
}

// ---- highlights

// Item index -> the highlight seconds it collects: the last item starting at or before
// the highlight, or the first item when the highlight precedes them all.
export function attach_highlights(highlights, items, start_of) {
  const attached = new Map();
  if (!items || items.length === 0) return attached;
  for (const h of highlights ?? []) {
    let i = 0;
    while (i + 1 < items.length && start_of(items[i + 1]) <= h) i += 1;
    if (!attached.has(i)) attached.set(i, []);
    attached.get(i).push(h);
  }
  return attached;
}

// ---- find

// Exact, case-sensitive, non-overlapping matches: after a hit at c the search goes on at
// c + max(1, length of the query).
function offsets_in(text, query) {
  const offsets = [];
  if (!query) return offsets;
  const source = String(text ?? "");
  let from = 0;
  for (;;) {
    const at = source.indexOf(query, from);
    if (at < 0) return offsets;
    offsets.push(at);
    from = at + Math.max(1, query.length);
  }
}

export function find_transcript_matches(segments, query) {
  const matches = [];
  (segments ?? []).forEach((segment, segmentIndex) => {
    for (const offset of offsets_in(segment?.text, query)) matches.push({ segmentIndex, offset });
  });
  return matches;
}

// The text cut at the matches into plain and marked pieces, so the page builds text
// nodes and <mark> elements and never parses the text. `current` is the offset of the
// current match in this text, or -1.
export function split_at_matches(text, query, current = -1) {
  const source = String(text ?? "");
  const pieces = [];
  let last = 0;
  for (const at of offsets_in(source, query)) {
    if (at > last) pieces.push({ text: source.slice(last, at), mark: false, current: false });
    pieces.push({ text: source.slice(at, at + query.length), mark: true, current: at === current });
    last = at + query.length;
  }
  if (last < source.length || pieces.length === 0) pieces.push({ text: source.slice(last), mark: false, current: false });
  return pieces;
}

// "1 of 2" for the current match, "0 matches" without; the index after clamping.
export function search_count(matches, index) {
  if (matches.length === 0) return { index: 0, text: "0 matches" };
  const i = index >= 0 && index < matches.length ? index : 0;
  return { index: i, text: `${i + 1} of ${matches.length}` };
}

// The indices of the turns to draw again when `after` replaces `before`: those whose time,
// text or speaker differ. Null when the turns cannot be patched (another number of them,
// or one that starts elsewhere, which moves highlights).
export function changed_turns(before, after) {
  if (before === after) return [];
  if (!before || !after || before.length !== after.length) return null;
  const changed = [];
  for (let i = 0; i < after.length; i += 1) {
    const a = before[i];
    const b = after[i];
    if (a.start_seconds !== b.start_seconds) return null;
    if (a.end_seconds !== b.end_seconds || a.text !== b.text || (a.speaker ?? null) !== (b.speaker ?? null)) changed.push(i);
  }
  return changed;
}

export const step_index = (index, delta, count) => (count === 0 ? 0 : (index + delta + count) % count);

export const replace_at = (text, offset, query, replacement) =>
  text.slice(0, offset) + replacement + text.slice(offset + query.length);

export const replaced_all_text = (n) => `Replaced ${n} transcript ${n === 1 ? "match" : "matches"}.`;

// ---- plain transcript

// Sentences end at ".", "!" or "?" followed by white space and a capital; they join into
// paragraphs until a paragraph is longer than 420 characters.
const PARAGRAPH_CHARS = 420;

export function transcript_paragraphs(transcript) {
  const text = String(transcript ?? "").trim();
  if (text === "") return [];
  const paragraphs = [];
  for (const sentence of text.split(/(?<=[.!?])\s+(?=[A-Z])/)) {
    const last = paragraphs.length - 1;
    if (last >= 0 && paragraphs[last].length <= PARAGRAPH_CHARS) paragraphs[last] += ` ${sentence}`;
    else paragraphs.push(sentence);
  }
  return paragraphs;
}

// The meeting's transcript after an edit: the segments' texts, trimmed, empty ones left
// out, joined by one blank.
export const segments_transcript = (segments) =>
  (segments ?? []).map((s) => String(s?.text ?? "").trim()).filter((t) => t !== "").join(" ");

// What "Copy" puts on the clipboard: "Speaker: text" per segment (the text alone without
// a speaker), one empty line apart; else the stored transcript.
export function transcript_plain_text(meeting, segments) {
  const turns = (segments ?? [])
    .filter((s) => String(s?.text ?? "").trim() !== "")
    .map((s) => (s.speaker ? `${s.speaker}: ${s.text.trim()}` : s.text.trim()));
  const text = turns.join("\n\n");
  if (text !== "") return text;
  return String(meeting?.transcript ?? "").trim();
}

// ---- segment edits

// The arguments of "update_transcript_segment" for an edit of `segment`, or null when
// neither text nor speaker changed. `speaker` is sent only when it changes ("" clears it).
export function segment_update_args(meetingId, segment, text, speaker) {
  const newText = String(text ?? "").trim();
  const newSpeaker = String(speaker ?? "").trim();
  const oldSpeaker = segment.speaker ?? "";
  if (newText === segment.text && newSpeaker === oldSpeaker) return null;
  const args = { meetingId, startSeconds: segment.start_seconds, originalText: segment.text, newText };
  if (newSpeaker !== oldSpeaker) args.speaker = newSpeaker;
  return args;
}

// The roster's rename: null when nothing is to be sent, else whether it merges two speakers.
export function speaker_rename(segments, oldName, newName) {
  const name = String(newName ?? "").trim();
  if (name === "" || name === oldName) return null;
  const merge = name !== "You" && (segments ?? []).some((s) => s?.speaker === name);
  return { newName: name, merge };
}

// The empty state's first line.
export function empty_transcript_line(recordingView, status) {
  if (recordingView) return "Recording both sides. The transcript will begin after you stop.";
  if (status === "recorded") return "Your audio is saved. Retry transcription when you are ready.";
  if (status === "processing") return "The transcript is being prepared from both audio tracks.";
  return "The transcript will appear here after the meeting.";
}
