// Global shortcut labels and capture, and the rules of first-run setup and the Home
// setup card.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  DEFAULT_SHORTCUTS, IN_USE_TEXT, NEEDS_MODIFIER, REFUSED_KEY, SAME_AS_OTHER, capture_key, refused_by_shell,
  registration_error_text, shortcut_label, shortcut_tokens,
} from "../../ui/src/shortcut_rules.js";
import {
  auto_open_step, default_onboarding_model, first_unmet_step, onboarding_view, quality_state, quality_tag,
  setup_card_view, step_index,
} from "../../ui/src/onboarding_rules.js";

test("shortcut_label names Ctrl, Alt, Shift, Super in that order, then the key", () => {
  const cases = [
    [DEFAULT_SHORTCUTS.record_shortcut, "Ctrl+Alt+R"],
    [DEFAULT_SHORTCUTS.highlight_shortcut, "Ctrl+Alt+Shift+H"],
    ["Shift+Alt+CmdOrCtrl+K", "Ctrl+Alt+Shift+K"],
    ["Cmd+Shift+Space", "Shift+Super+Space"],
    ["Super+Ctrl+F5", "Ctrl+Super+F5"],
    ["F5", "F5"],
    ["Ctrl++", "Ctrl++"],
    ["CmdOrCtrl+Ctrl+Alt+R", "Ctrl+Alt+R"],
  ];
  for (const [accelerator, label] of cases) assert.equal(shortcut_label(accelerator), label, accelerator);
  assert.deepEqual(shortcut_tokens("Alt+CmdOrCtrl+Shift+H"), ["Ctrl", "Alt", "Shift", "H"]);
});

test("capture_key turns a key press into an accelerator, a refusal, or nothing yet", () => {
  const press = (key, mods = {}, code = "") => ({ key, code, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });
  const other = "CmdOrCtrl+Alt+R";
  const cases = [
    [press("k", { ctrlKey: true, shiftKey: true }, "KeyK"), { accelerator: "CmdOrCtrl+Shift+K" }],
    // Super is registered as Super, never saved as Ctrl.
    [press("k", { metaKey: true }, "KeyK"), { accelerator: "Super+K" }],
    [press("k", { ctrlKey: true, metaKey: true }, "KeyK"), { accelerator: "CmdOrCtrl+Super+K" }],
    // Letters follow the layout's labels (AZERTY's A sits where QWERTY has Q).
    [press("a", { ctrlKey: true }, "KeyQ"), { accelerator: "CmdOrCtrl+A" }],
    [press("ф", { ctrlKey: true }, "KeyA"), { accelerator: "CmdOrCtrl+A" }],
    [press("!", { ctrlKey: true, shiftKey: true }, "Digit1"), { accelerator: "CmdOrCtrl+Shift+1" }],
    [press("F5"), { accelerator: "F5" }],
    [press(" ", { altKey: true }, "Space"), { accelerator: "Alt+Space" }],
    [press("ArrowUp", { ctrlKey: true, altKey: true }, "ArrowUp"), { accelerator: "CmdOrCtrl+Alt+Up" }],
    [press("F24", { altKey: true }, "F24"), { accelerator: "Alt+F24" }],
    // What the desktop's shortcut service cannot take is refused here, in the page's words.
    [press("é", { ctrlKey: true }, "Quote"), { refusal: REFUSED_KEY }],
    [press(";", { ctrlKey: true }, "Semicolon"), { refusal: REFUSED_KEY }],
    [press("-", { ctrlKey: true }, "Minus"), { refusal: REFUSED_KEY }],
    [press("F25", {}, "F25"), { refusal: REFUSED_KEY }],
    [press("F99", { ctrlKey: true }), { refusal: REFUSED_KEY }],
    [press("k", {}, "KeyK"), { refusal: NEEDS_MODIFIER }],
    [press("Enter"), { refusal: NEEDS_MODIFIER }],
    [press("Dead", { ctrlKey: true }), { refusal: REFUSED_KEY }],
    [press("Insert", { ctrlKey: true }), { refusal: REFUSED_KEY }],
    [press("r", { ctrlKey: true, altKey: true }, "KeyR"), { refusal: SAME_AS_OTHER }],
    [press("Control", { ctrlKey: true }), { ignore: true }],
    [press("Shift", { shiftKey: true }), { ignore: true }],
    [press("Escape", { ctrlKey: true }), { cancel: true }],
  ];
  for (const [event, expected] of cases) assert.deepEqual(capture_key(event, other), expected, JSON.stringify(event));
  // The other shortcut stored in another spelling is still the same combination.
  assert.deepEqual(capture_key(press("r", { ctrlKey: true, altKey: true }, "KeyR"), "Alt+Ctrl+R"), { refusal: SAME_AS_OTHER });
});

test("capture_key counts the modifier keys held down, as WebKitGTK reports Super", () => {
  // The window gives Super as its own key ("Super", code "OSLeft") and never as metaKey.
  const press = (key, mods = {}, code = "") => ({ key, code, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });
  const cases = [
    [press("k", { ctrlKey: true }, "KeyK"), ["Super"], { accelerator: "CmdOrCtrl+Super+K" }],
    [press("k", {}, "KeyK"), ["Super"], { accelerator: "Super+K" }],
    [press("F5", { altKey: true }, "F5"), ["Control", "OS"], { accelerator: "Alt+Super+F5" }],
    // Held and flagged at once (a browser) is still one Super.
    [press("k", { metaKey: true }, "KeyK"), ["Meta"], { accelerator: "Super+K" }],
    // The flags, not the held keys, say Ctrl, Alt and Shift.
    [press("k", { shiftKey: true }, "KeyK"), ["Control", "Super"], { accelerator: "Shift+Super+K" }],
    [press("k", { ctrlKey: true }, "KeyK"), [], { accelerator: "CmdOrCtrl+K" }],
    // No accelerator names Hyper: saving the rest would save another combination.
    [press("k", { ctrlKey: true }, "KeyK"), ["Hyper"], { refusal: REFUSED_KEY }],
    [press("Super", {}, "OSLeft"), [], { ignore: true }],
  ];
  for (const [event, held, expected] of cases)
    assert.deepEqual(capture_key(event, "CmdOrCtrl+Alt+R", new Set(held)), expected, `${JSON.stringify(event)} ${held}`);
});

test("a registration failure reads as taken, unless the session has no global shortcuts at all", () => {
  assert.equal(registration_error_text("The shortcut CmdOrCtrl+Alt+R is in use by another program"), IN_USE_TEXT);
  const wayland = "Global shortcuts need an X11 session; this desktop session does not let programs register them.";
  assert.equal(registration_error_text(wayland), wayland);
  assert.ok(refused_by_shell("The shortcut CmdOrCtrl+F13 is not valid: this keyboard has no such key"));
  assert.ok(!refused_by_shell("The shortcut CmdOrCtrl+Alt+R is in use by another program"));
});

test("step_index clamps numbers and reads ids", () => {
  const cases = [[0, 0], [2, 2], [7, 2], [-3, 0], [1.8, 1], ["model", 0], ["audio", 1], ["test", 2], ["nope", 0], [undefined, 0]];
  for (const [step, index] of cases) assert.equal(step_index(step), index, String(step));
});

test("setup opens by itself on a first start, and whenever the microphone is blocked", () => {
  const cases = [
    // complete, seen, microphone -> step
    [false, false, "not_determined", "model"],
    [false, false, "unknown", "model"],
    [false, true, "granted", null],
    [true, false, "granted", null],
    [true, true, "denied", "audio"],
    [true, true, "restricted", "audio"],
  ];
  for (const [complete, seen, microphone, expected] of cases) {
    assert.equal(auto_open_step({ complete, seen, microphone }), expected, `${complete} ${seen} ${microphone}`);
  }
  const unmet = [
    [{ anyModelDownloaded: false, downloading: false, microphone: "granted" }, "model"],
    [{ anyModelDownloaded: false, downloading: true, microphone: "denied" }, "audio"],
    [{ anyModelDownloaded: true, downloading: false, microphone: "not_determined" }, "audio"],
    [{ anyModelDownloaded: true, downloading: false, microphone: "unknown" }, "test"],
  ];
  for (const [facts, expected] of unmet) assert.equal(first_unmet_step(facts), expected, JSON.stringify(facts));
});

test("onboarding_view: step label, reachable steps, continue texts and reasons", () => {
  const medium = { id: "parakeet-tdt-0.6b-v3", downloaded: false };
  const base = { step: 0, maxStep: 0, modelReady: false, microphone: "unknown", chosen: medium, currentId: "parakeet-tdt-0.6b-v3",
    downloading: false, failed: false, recording: false, processing: false };
  const first = onboarding_view(base);
  assert.equal(first.label, "Step 1 of 3 · Transcription quality");
  assert.deepEqual(first.items.map((item) => item.disabled), [false, true, true]);
  assert.equal(first.continueLabel, "Download and continue");
  assert.equal(first.reason, "The download runs in the background while you finish the other steps.");
  assert.ok(first.backHidden && first.downloadBoxHidden);

  const cases = [
    // overrides -> [label, continue, reason, download box hidden]
    [{ downloading: true }, ["Step 1 of 3 · Transcription quality", "Continue", "The download keeps running while you finish the other steps.", true]],
    [{ chosen: { id: "parakeet-tdt-0.6b-v3-quality", downloaded: true } }, ["Step 1 of 3 · Transcription quality", "Use this quality and continue", "", true]],
    [{ step: 1, maxStep: 2, downloading: true }, ["Step 2 of 3 · Audio access", "Continue", "", false]],
    [{ step: 1, maxStep: 1 }, ["Step 2 of 3 · Audio access", "Continue", "", true]],
    [{ step: 2, maxStep: 2, processing: true }, ["Step 3 of 3 · Try it", "Finish without a test",
      "Finishing the previous transcript. Close setup and view its progress to wait or cancel before your test recording.", true]],
    [{ step: 2, maxStep: 2, recording: true, failed: true }, ["Step 3 of 3 · Try it", "Finish without a test",
      "A recording is already running. Close setup to return to it.", false]],
  ];
  for (const [overrides, [label, next, reason, boxHidden]] of cases) {
    const view = onboarding_view({ ...base, ...overrides });
    assert.deepEqual([view.label, view.continueLabel, view.reason, view.downloadBoxHidden], [label, next, reason, boxHidden],
      JSON.stringify(overrides));
  }
  // Going back keeps the furthest step reachable; done marks skip the current step.
  const back = onboarding_view({ ...base, step: 0, maxStep: 2, modelReady: true, microphone: "granted" });
  assert.deepEqual(back.items.map((item) => [item.disabled, item.done, item.ariaCurrent]),
    [[false, false, "step"], [false, true, "false"], [false, false, "false"]]);
});

test("the setup card counts microphone, meeting audio and model", () => {
  const cases = [
    [{ microphone: "unknown", micConfirmed: false, systemConfirmed: false, modelReady: false }, "0 of 3", 0, "Finish setup"],
    [{ microphone: "granted", micConfirmed: true, systemConfirmed: false, modelReady: false }, "1 of 3", 33, "Finish setup"],
    [{ microphone: "denied", micConfirmed: true, systemConfirmed: true, modelReady: true }, "2 of 3", 67, "Finish setup"],
    [{ microphone: "unknown", systemAudio: "granted", micConfirmed: true, modelReady: true }, "3 of 3", 100, "Ready to record"],
  ];
  for (const [facts, count, percent, title] of cases) {
    const view = setup_card_view({ systemAudio: "requested_when_recording", downloading: false, ...facts });
    assert.deepEqual([view.count, view.percent, view.title], [count, percent, title], JSON.stringify(facts));
  }
  assert.match(setup_card_view({ microphone: "denied", micConfirmed: true }).micCopy, /^Microphone access is blocked\./);
});

test("the first step offers the chosen model, else the current downloaded one, else Medium", () => {
  const medium = { id: "parakeet-tdt-0.6b-v3", downloaded: false };
  const high = { id: "parakeet-tdt-0.6b-v3-quality", downloaded: true };
  const cases = [
    [[high, medium], "parakeet-tdt-0.6b-v3", null, "parakeet-tdt-0.6b-v3"],
    [[high, medium], null, "parakeet-tdt-0.6b-v3-quality", "parakeet-tdt-0.6b-v3-quality"],
    [[medium, { ...high, downloaded: false }], "gone", null, "parakeet-tdt-0.6b-v3"],
    [[], null, null, null],
  ];
  for (const [models, chosen, current, expected] of cases) assert.equal(default_onboarding_model(models, chosen, current), expected);
});

test("a model this build cannot download is never offered first, and its card says so", () => {
  const note = "This build cannot download Parakeet V3 · Medium quality: no download address was set when it was built";
  const medium = { id: "parakeet-tdt-0.6b-v3", downloaded: false, size_bytes: 456000000, download_unavailable: note };
  const high = { id: "parakeet-tdt-0.6b-v3-quality", downloaded: false, size_bytes: 2549945622 };
  const cases = [
    ["fresh source build", [medium, high], null, null, high.id],
    ["an earlier choice of the blocked model", [medium, high], medium.id, null, high.id],
    ["blocked but installed", [{ ...medium, downloaded: true }, high], null, null, medium.id],
    ["a release build", [{ ...medium, download_unavailable: undefined }, high], null, null, medium.id],
    ["nothing can be downloaded", [medium, { ...high, download_unavailable: "no" }], null, null, medium.id],
  ];
  for (const [label, models, chosen, current, expected] of cases) {
    assert.equal(default_onboarding_model(models, chosen, current), expected, label);
  }
  const sizes = { size_text: () => "456 MB" };
  assert.equal(quality_state(medium, sizes), "This build cannot download Medium quality. Choose High quality.");
  assert.equal(quality_tag(medium), "");
  assert.equal(quality_tag({ ...medium, download_unavailable: undefined }), "Recommended");
  assert.equal(quality_state(high, sizes), "456 MB download");
  const view = onboarding_view({ step: 0, maxStep: 0, modelReady: false, microphone: "granted", chosen: medium,
    currentId: null, downloading: false, failed: false });
  assert.equal(view.continueLabel, "Continue");
  assert.equal(view.reason, "");
});
