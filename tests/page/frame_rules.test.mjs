// The frame's decisions: pages and their fallbacks, themes, keys, drops, start-up and
// update texts, notifications.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  drop_outcome,
  is_supported_audio,
  key_action,
  may_notify,
  resolve_page,
  startup_failure_text,
  theme_for,
  update_text,
} from "../../ui/src/frame_rules.js";
import { make_ui_state } from "../../ui/src/state.js";

test("resolve_page keeps the five pages and falls back for the others", () => {
  const cases = [
    // key, state, page shown
    ["home", {}, "home"],
    ["meetings", {}, "meetings"],
    ["activity", {}, "activity"],
    ["settings", {}, "settings"],
    ["recording", { recording: true }, "recording"],
    ["recording", { recording: false, selectedId: null }, "home"],
    ["recording", { recording: false, selectedId: "m-1" }, "meetings"],
    ["nowhere", { recording: true, selectedId: "m-1" }, "home"],
    [undefined, {}, "home"],
    ["Home", {}, "home"],
  ];
  for (const [key, state, expected] of cases) assert.equal(resolve_page(key, state), expected, `${key} ${JSON.stringify(state)}`);
});

test("theme_for: the choice, or the system's scheme for 'system' and anything unknown", () => {
  const cases = [
    ["light", false, "light"], ["light", true, "light"],
    ["dark", false, "dark"], ["dark", true, "dark"],
    ["system", false, "light"], ["system", true, "dark"],
    ["purple", true, "dark"], [null, false, "light"],
  ];
  for (const [choice, prefersDark, expected] of cases)
    assert.equal(theme_for(choice, prefersDark), expected, `${choice} prefersDark=${prefersDark}`);
});

test("key_action: the window's keys", () => {
  const idle = { recording: false, processing: false, page: "home" };
  const cases = [
    // press, state, action
    [{ key: "r", ctrl: true }, idle, "start_recording"],
    [{ key: "R", meta: true }, idle, "start_recording"],
    [{ key: "r", ctrl: true }, { ...idle, recording: true }, "stop_recording"],
    [{ key: "r", ctrl: true }, { ...idle, processing: true }, "none"],
    [{ key: "r", ctrl: true }, { ...idle, recording: true, processing: true }, "stop_recording"],
    [{ key: "R", ctrl: true, shift: true }, idle, null],
    [{ key: "r" }, idle, null],
    [{ key: "n", ctrl: true }, idle, "new_meeting"],
    [{ key: "n", ctrl: true }, { ...idle, recording: true }, "none"],
    [{ key: ",", ctrl: true }, idle, "open_settings"],
    [{ key: "f", ctrl: true }, { ...idle, page: "meetings", can_find: true }, "find"],
    [{ key: "f", ctrl: true }, { ...idle, page: "meetings", can_find: false }, null],
    [{ key: "f", ctrl: true }, { ...idle, page: "home", can_find: true }, null],
    [{ key: "Escape" }, idle, "escape"],
    [{ key: "r", ctrl: true, target: "input" }, idle, null],
    [{ key: "r", ctrl: true, target: "textarea" }, idle, null],
    [{ key: "Escape", target: "select" }, idle, null],
    [{ key: "r", ctrl: true, dialog_open: true }, idle, null],
    [{ key: "x", ctrl: true }, idle, null],
  ];
  for (const [press, state, expected] of cases)
    assert.equal(key_action(press, state), expected, `${JSON.stringify(press)} ${JSON.stringify(state)}`);
});

test("is_supported_audio reads the extension after the last dot, in any case", () => {
  const supported = ["a.wav", "/home/u/Call.MP3", "x.m4a", "x.aac", "x.flac", "x.ogg", "x.oga", "x.WebM", "my.notes.wav"];
  const unsupported = ["notes.txt", "wav", ".wav", "/home/u/a.wav/readme", "clip.mp4", "x.wav.txt", "", null];
  for (const path of supported) assert.equal(is_supported_audio(path), true, path);
  for (const path of unsupported) assert.equal(is_supported_audio(path), false, String(path));
});

test("drop_outcome imports the first audio file, else names the formats", () => {
  const toast = "Drop in a supported audio file: WAV, MP3, M4A, AAC, FLAC, OGG, or WebM.";
  const cases = [
    [["/a/notes.txt", "/a/b.flac", "/a/c.wav"], false, { import: "/a/b.flac" }],
    [["/a/notes.txt"], false, { toast }],
    [["/a/notes.txt", "/a/x.pdf"], false, { toast }],
    [[], false, null],
    [["/a/c.wav"], true, null],
    [["/a/notes.txt"], true, null],
  ];
  for (const [paths, busy, expected] of cases) assert.deepEqual(drop_outcome(paths, busy), expected, `${paths} busy=${busy}`);
});

test("startup_failure_text joins the failed loaders and gives the first reason", () => {
  const ok = (name) => ({ name, error: null });
  const bad = (name, error) => ({ name, error });
  assert.equal(startup_failure_text([ok("the meeting library"), ok("microphones")]), null);
  assert.equal(
    startup_failure_text([bad("the meeting library", "database is locked"), ok("microphones"), bad("models", "no folder")]),
    "Tovalmie started without the meeting library, models: database is locked");
  assert.equal(
    startup_failure_text([ok("the meeting library"), bad("background jobs", new Error("boom"))]),
    "Tovalmie started without background jobs: boom");
});

test("update_text names the version when there is one", () => {
  assert.equal(update_text({ latest_version: "0.4.0" }), "Tovalmie 0.4.0 is available. See Settings → About.");
  assert.equal(update_text({ latest_version: "" }), "A Tovalmie update is available.");
  assert.equal(update_text(null), "A Tovalmie update is available.");
});

test("may_notify only without focus, with notifications on and silent mode off", () => {
  const cases = [
    [{ notifications_enabled: true, silent_mode_enabled: false }, false, true],
    [{ notifications_enabled: true, silent_mode_enabled: false }, true, false],
    [{ notifications_enabled: false }, false, false],
    [{ silent_mode_enabled: true }, false, false],
    [null, false, true],
  ];
  for (const [settings, focus, expected] of cases) assert.equal(may_notify(settings, focus), expected, JSON.stringify([settings, focus]));
});

test("UiState starts fresh for every page and keeps its collections apart", () => {
  const a = make_ui_state();
  const b = make_ui_state();
  a.reportedProcessing.add("m-1");
  a.transcriptSegments.set("m-1", []);
  assert.equal(b.reportedProcessing.size, 0);
  assert.equal(b.transcriptSegments.size, 0);
  assert.equal(a.page, "home");
  assert.equal(a.settingsPanel, "recording");
  assert.equal(a.activePromptTemplate, "summary_prompt");
  assert.deepEqual(a.transcriptSearch, { open: false, meetingId: null, query: "", replacement: "", index: 0 });
});
