// Prompts for the user's own AI and the notes that come back: the catalogue, the copied
// text, the prompts dialog's draft rules, the meeting's tabs and the notes' Markdown.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  SUMMARY_PROMPT, WRITING_RULES, build_ai_prompt, clean_prompt_text, drafts_from_settings,
  enabled_quick_actions, markdown_blocks, next_custom_prompt_name, new_custom_prompt_id, note_label,
  prompt_catalogue, prompts_dialog_dirty, prompts_save_problem, visible_meeting_tabs,
} from "../../ui/src/prompts.js";

const meeting = {
  id: "m1", title: "Budget <review>", started_at: "2026-05-14T09:30:00Z", status: "ready",
  transcript: "plain words", summary: "", local_notes: {},
};
const date = () => "Thu, May 14, 11:30";
const block = (transcript) =>
  `Meeting title: Budget <review>\nRecorded: Thu, May 14, 11:30\n\nMeeting transcript:\n<transcript>\n${transcript}\n</transcript>`;

test("build_ai_prompt: writing rules, the prompt, then the meeting at each placeholder or after it", () => {
  const segments = [
    { text: " We ship Friday. ", speaker: "Ana" },
    { text: "   ", speaker: "Ben" },
    { text: "Agreed.", speaker: null },
  ];
  const cases = [
    // name, settings, id, segments, meeting, expected
    ["built-in default without placeholder", {}, "summary_prompt", segments, meeting,
      `${WRITING_RULES}\n\n${SUMMARY_PROMPT}\n\n${block("Ana: We ship Friday.\n\nAgreed.")}`],
    ["two placeholders give the block twice", { meeting_summary_prompt: "  A {{transcript}} B {{transcript}}  " },
      "summary_prompt", [], meeting, `${WRITING_RULES}\n\nA ${block("plain words")} B ${block("plain words")}`],
    ["no segments: the plain transcript inside the tags",
      { meeting_custom_prompts: [{ id: "custom_x", name: "Risks", prompt: "List risks." }] },
      "custom_x", [], meeting, `${WRITING_RULES}\n\nList risks.\n\n${block("plain words")}`],
    ["blank prompt gives nothing", { meeting_action_items_prompt: "  \n " }, "action_items_prompt", [], meeting, ""],
    ["unknown id gives nothing", {}, "nope", [], meeting, ""],
    ["no transcript gives nothing", {}, "summary_prompt", [], { ...meeting, transcript: "  " }, ""],
  ];
  for (const [name, settings, id, segs, m, expected] of cases) {
    assert.equal(build_ai_prompt(id, m, { settings, segments: segs, format_date: date }), expected, name);
  }
});

test("enabled_quick_actions maps earlier ids, drops repeats and keeps only prompts", () => {
  const custom = { meeting_custom_prompts: [{ id: "custom_a", name: "A", prompt: "p" }] };
  const cases = [
    [{}, ["summary_prompt", "action_items_prompt"]],
    [{ meeting_quick_actions: "summary_prompt" }, ["summary_prompt", "action_items_prompt"]],
    [{ meeting_quick_actions: ["copy_summary", "summary_prompt"] }, ["summary_prompt"]],
    [{ meeting_quick_actions: ["copy_actions", "refresh_notes", "export", "copy_transcript"] },
      ["action_items_prompt", "summary_prompt"]],
    [{ ...custom, meeting_quick_actions: ["custom_a", "custom_gone", "summary_prompt"] }, ["custom_a", "summary_prompt"]],
    [{ meeting_quick_actions: [] }, []],
  ];
  for (const [settings, expected] of cases) assert.deepEqual(enabled_quick_actions(settings), expected, JSON.stringify(settings));
});

test("clean_prompt_text drops placeholders, squeezes blank runs and trims", () => {
  const cases = [
    ["Summarize.\n\n{{transcript}}", "Summarize."],
    ["A\n\n\n\nB{{transcript}}C", "A\n\nBC"],
    ["  {{transcript}}{{transcript}} ", ""],
    ["A\n\nB", "A\n\nB"],
    [undefined, ""],
  ];
  for (const [input, expected] of cases) assert.equal(clean_prompt_text(input), expected, JSON.stringify(input));
});

test("custom prompts: names count up past the taken ones, labels fall back, ids have their form", () => {
  const cases = [
    [[], "Custom prompt"],
    [[{ name: "Risks" }], "Custom prompt"],
    [[{ name: " custom PROMPT " }], "Custom prompt 2"],
    [[{ name: "Custom prompt" }, { name: "CUSTOM PROMPT 2" }], "Custom prompt 3"],
    [[{ name: "Custom prompt" }, { name: "Custom prompt 3" }], "Custom prompt 2"],
  ];
  for (const [drafts, expected] of cases) assert.equal(next_custom_prompt_name(drafts), expected, JSON.stringify(drafts));

  const settings = { meeting_custom_prompts: [{ id: "custom_a", name: "  ", prompt: "" }, { id: "custom_b", name: " Risks ", prompt: "x" }] };
  const labels = prompt_catalogue(settings).map((action) => [action.label, action.copyLabel]);
  assert.deepEqual(labels.slice(3), [["Custom prompt", "Copy custom prompt prompt"], ["Risks", "Copy risks prompt"]]);
  assert.equal(note_label("custom_b", settings), "Risks");
  assert.equal(note_label("copy_transcript", settings), "Note");
  assert.match(new_custom_prompt_id(1_700_000_000_000, () => 0.999), /^custom_[0-9a-z]+zzzzz$/);
});

test("prompts_dialog_dirty: only changes the user made count", () => {
  const settings = {
    meeting_quick_actions: ["summary_prompt", "custom_a"],
    meeting_summary_prompt: "Sum up.\n\n{{transcript}}",
    meeting_custom_prompts: [{ id: "custom_a", name: "Risks", prompt: "List risks." }],
  };
  const edits = [
    ["untouched", () => {}, false],
    ["built-in text gains only blanks", (d) => d.promptDrafts.set("summary_prompt", "  Sum up. "), false],
    ["built-in text changed", (d) => d.promptDrafts.set("action_items_prompt", "Tasks."), true],
    ["order changed", (d) => d.order.reverse(), true],
    ["a prompt unchosen", (d) => d.checked.delete("custom_a"), true],
    ["an unchosen prompt moved", (d) => d.order.unshift(d.order.pop()), false],
    ["custom renamed", (d) => { d.customDrafts[0].name = "Risk list"; }, true],
    ["custom name gains blanks", (d) => { d.customDrafts[0].name = " Risks "; }, false],
    ["custom added", (d) => d.customDrafts.push({ id: "custom_b", name: "New" }), true],
  ];
  for (const [name, edit, expected] of edits) {
    const drafts = drafts_from_settings(settings);
    edit(drafts);
    assert.equal(prompts_dialog_dirty(drafts, settings), expected, name);
  }
  // A stored placeholder inside a custom prompt is dropped by the dialog: that is a change to save.
  const stored = { meeting_custom_prompts: [{ id: "custom_a", name: "Risks", prompt: "Risks in {{transcript}}" }] };
  assert.equal(prompts_dialog_dirty(drafts_from_settings(stored), stored), true);
});

test("prompts_save_problem names the first problem and the prompt to select", () => {
  const base = () => drafts_from_settings({
    meeting_quick_actions: ["summary_prompt"],
    meeting_custom_prompts: [{ id: "custom_a", name: "Risks", prompt: "" }],
  });
  const cases = [
    ["fine: an unchosen custom prompt may be empty", () => {}, null],
    ["nothing chosen", (d) => d.checked.clear(), "Choose at least one prompt to show in meetings."],
    ["blank name", (d) => { d.customDrafts[0].name = "  "; }, "Give every custom prompt a name."],
    ["chosen and empty", (d) => d.checked.add("custom_a"), "Write a prompt before adding that action."],
  ];
  for (const [name, edit, expected] of cases) {
    const drafts = base();
    edit(drafts);
    assert.equal(prompts_save_problem(drafts)?.problem ?? null, expected, name);
  }
});

test("visible_meeting_tabs: Notes always, other tabs only with their note, Transcript alone while busy", () => {
  const settings = { meeting_custom_prompts: [{ id: "custom_a", name: "Risks", prompt: "p" }] };
  const cases = [
    [{ ...meeting, local_notes: {} }, {}, ["transcript", "summary"]],
    [{ ...meeting, local_notes: { action_items_prompt: "- a", custom_a: " " } }, {}, ["transcript", "summary", "action_items"]],
    [{ ...meeting, local_notes: { custom_a: "x" } }, {}, ["transcript", "summary", "note:custom_a"]],
    [{ ...meeting, status: "processing" }, {}, ["transcript"]],
    [meeting, { busy: true }, ["transcript"]],
  ];
  for (const [m, options, expected] of cases) {
    assert.deepEqual(visible_meeting_tabs(m, settings, options).map((tab) => tab.id), expected, JSON.stringify(m.local_notes));
  }
});

test("markdown_blocks: lists, small headings and paragraphs; markup stays text", () => {
  const cases = [
    ["- one\n2) two\n* three", [{ list: [[{ text: "one" }], [{ text: "two" }], [{ text: "three" }]] }]],
    ["### Decisions\nShip **Friday** with `v2`", [
      { heading: [{ text: "Decisions" }] },
      { paragraph: [{ text: "Ship " }, { strong: [{ text: "Friday" }] }, { text: " with " }, { code: "v2" }] },
    ]],
    ["- a\n\n- b", [{ list: [[{ text: "a" }]] }, { list: [[{ text: "b" }]] }]],
    ["- a\ntext", [{ list: [[{ text: "a" }]] }, { paragraph: [{ text: "text" }] }]],
    ["<script>alert(1)</script>", [{ paragraph: [{ text: "<script>alert(1)</script>" }] }]],
    ["[link](http://x) ![img](y.png)", [{ paragraph: [{ text: "[link](http://x) ![img](y.png)" }] }]],
    ["#no blank is text\n####### seven", [{ paragraph: [{ text: "#no blank is text" }] }, { paragraph: [{ text: "####### seven" }] }]],
    ["-not a bullet\n1.5 apples", [{ paragraph: [{ text: "-not a bullet" }] }, { paragraph: [{ text: "1.5 apples" }] }]],
    ["**bold `code`**", [{ paragraph: [{ strong: [{ text: "bold " }, { code: "code" }] }] }]],
    ["   \n  ", []],
  ];
  for (const [text, expected] of cases) assert.deepEqual(markdown_blocks(text), expected, JSON.stringify(text));
});
