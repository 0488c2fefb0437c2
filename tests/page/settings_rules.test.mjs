// The Settings page's decisions: storage text, the audio-retention choice and when it
// asks first, the microphone list, app presence, the launch switch's failure, the update
// check's texts and the prompts summary.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  NO_TRAY_TEXT, RELEASE_PAGE_URL, app_presence_text, app_presence_toast, launch_login_failure_text, microphone_options,
  prompts_summary_text, recording_folder_view, resolve_panel, retention_change, retention_choice, retention_option,
  storage_size_text, storage_usage_text, update_check_view, update_failure_text, update_failure_view,
} from "../../ui/src/settings_rules.js";

test("storage size reads decimal MB below 1 GB and GB with one decimal from there", () => {
  const cases = [
    // bytes, text
    [0, "0 MB"],
    [undefined, "0 MB"],
    [null, "0 MB"],
    [-5, "0 MB"],
    [1, "1 MB"],
    [499_999, "1 MB"],
    [1_500_000, "2 MB"],
    [999_999_999, "1000 MB"],
    [1_000_000_000, "1.0 GB"],
    [1_049_999_999, "1.0 GB"],
    [12_345_678_901, "12.3 GB"],
  ];
  for (const [bytes, text] of cases) assert.equal(storage_size_text(bytes), text, `${bytes} bytes`);
  assert.equal(storage_usage_text({ total_bytes: 2_000_000, meeting_count: 1 }), "2 MB across 1 meeting");
  assert.equal(storage_usage_text({ total_bytes: 0, meeting_count: 0 }), "0 MB across 0 meetings");
  assert.equal(storage_usage_text({ total_bytes: 1e9, meeting_count: 12 }), "1.0 GB across 12 meetings");
});

test("the retention choice and the option it selects", () => {
  const cases = [
    // settings, choice, option
    [{ delete_audio_after_transcript: true, audio_retention_count: 25 }, "text", "text"],
    [{ delete_audio_after_transcript: false, audio_retention_count: 25 }, "25", "25"],
    [{ delete_audio_after_transcript: false, audio_retention_count: 0 }, "0", "0"],
    [{ delete_audio_after_transcript: false }, "0", "0"],
    [{ delete_audio_after_transcript: false, audio_retention_count: null }, "0", "0"],
    [{ delete_audio_after_transcript: false, audio_retention_count: 7 }, "7", "0"],
    [null, "0", "0"],
  ];
  for (const [settings, choice, option] of cases) {
    assert.equal(retention_choice(settings), choice, JSON.stringify(settings));
    assert.equal(retention_option(settings), option, JSON.stringify(settings));
  }
});

test("a retention change asks only when it deletes more audio than before", () => {
  const from = (choice) => (choice === "text"
    ? { delete_audio_after_transcript: true, audio_retention_count: 50 }
    : { delete_audio_after_transcript: false, audio_retention_count: Number(choice) });
  const cases = [
    // current choice, new value, question title (null: saves at once), saved updates
    ["0", "10", "Keep audio for the last 10 meetings only?", { delete_audio_after_transcript: false, audio_retention_count: 10 }],
    ["25", "10", "Keep audio for the last 10 meetings only?", { delete_audio_after_transcript: false, audio_retention_count: 10 }],
    ["10", "25", null, { delete_audio_after_transcript: false, audio_retention_count: 25 }],
    ["10", "10", null, { delete_audio_after_transcript: false, audio_retention_count: 10 }],
    ["100", "0", null, { delete_audio_after_transcript: false, audio_retention_count: 0 }],
    // "text" keeps the count that was set
    ["0", "text", "Keep only transcripts and text?", { delete_audio_after_transcript: true, audio_retention_count: 0 }],
    ["25", "text", "Keep only transcripts and text?", { delete_audio_after_transcript: true, audio_retention_count: 25 }],
    ["text", "text", null, { delete_audio_after_transcript: true, audio_retention_count: 50 }],
    // leaving "text" never asks, whatever the count
    ["text", "10", null, { delete_audio_after_transcript: false, audio_retention_count: 10 }],
    ["text", "0", null, { delete_audio_after_transcript: false, audio_retention_count: 0 }],
    ["text", "100", null, { delete_audio_after_transcript: false, audio_retention_count: 100 }],
    ["0", "junk", null, { delete_audio_after_transcript: false, audio_retention_count: 0 }],
  ];
  for (const [current, value, title, updates] of cases) {
    const change = retention_change(from(current), value);
    assert.equal(change.question?.title ?? null, title, `${current} -> ${value}`);
    assert.deepEqual(change.updates, updates, `${current} -> ${value}`);
    if (change.question) assert.equal(change.question.danger, true);
  }
  assert.equal(retention_change(from("0"), "text").question.confirmLabel, "Delete audio and keep text");
  assert.equal(retention_change(from("0"), "50").question.confirmLabel, "Apply and clean up");
});

test("the microphone list: the default first, then the inputs, then a chosen one that is gone", () => {
  const inputs = [{ name: "Built-in", is_default: false }, { name: "USB Headset", is_default: true }];
  const cases = [
    // inputs, chosen, default name, option labels
    [inputs, null, "USB Headset", ["System default · USB Headset", "Built-in", "USB Headset"]],
    [inputs, "Built-in", "USB Headset", ["System default · USB Headset", "Built-in", "USB Headset"]],
    [inputs, "Desk Mic", "USB Headset", ["System default · USB Headset", "Built-in", "USB Headset", "Desk Mic · Unavailable"]],
    [[{ name: "Built-in", is_default: false }], null, null, ["System default microphone", "Built-in"]],
    [[], "Desk Mic", null, ["System default microphone", "Desk Mic · Unavailable"]],
    [null, null, null, ["System default microphone"]],
  ];
  for (const [list, chosen, defaultName, labels] of cases) {
    const view = microphone_options(list, chosen);
    assert.equal(view.defaultName, defaultName);
    assert.deepEqual(view.options.map((o) => o.label), labels, `chosen ${chosen}`);
    assert.equal(view.options[0].value, "");
  }
  assert.equal(microphone_options([], "Desk Mic").options[1].value, "Desk Mic");
});

test("panels: an unknown key falls back to Recording and is reported as invalid", () => {
  const existing = ["recording", "transcription", "about"];
  assert.deepEqual(resolve_panel("about", "settings_resumed", existing), { panel: "about", kind: "settings_resumed" });
  assert.deepEqual(resolve_panel("billing", "settings_selected", existing), { panel: "recording", kind: "settings_invalid" });
  assert.deepEqual(resolve_panel(undefined, "settings_selected", existing), { panel: "recording", kind: "settings_invalid" });
});

test("the recording folder's text, tooltip and Reset", () => {
  assert.deepEqual(recording_folder_view({ recording_directory: "/home/a/Rec" }), { text: "/home/a/Rec", title: "/home/a/Rec", reset: true });
  for (const settings of [{ recording_directory: null }, { recording_directory: "" }, null]) {
    assert.deepEqual(recording_folder_view(settings), { text: "App data folder (default)", title: "", reset: false });
  }
});

test("the update check offers only the configured release page", () => {
  const cases = [
    // reply, text, button, link
    [{ update_available: true, latest_version: "0.4.0", current_version: "0.3.4", description: "Faster." },
      "Version 0.4.0 is available. Faster.", "View release", RELEASE_PAGE_URL],
    [{ update_available: true, latest_version: "0.4.0", current_version: "0.3.4", description: null },
      "Version 0.4.0 is available.", "View release", RELEASE_PAGE_URL],
    [{ update_available: false, latest_version: "0.3.4", current_version: "0.3.4", description: null },
      "Up to date · Tovalmie 0.3.4", "Up to date", null],
  ];
  for (const [reply, copy, button, link] of cases) assert.deepEqual(update_check_view(reply), { copy, button, link });
  // A reply naming its own address does not move the button.
  const hostile = { update_available: true, latest_version: "9.9.9", current_version: "0.3.4", description: "x", url: "https://evil.example" };
  assert.equal(update_check_view(hostile).link, RELEASE_PAGE_URL);
});

test("a failed update check: the toast says its prefix once, the card says why", () => {
  const unreachable = ["Could not reach the Tovalmie release channel.", "Try again"];
  const cases = [
    // the failure text as it reaches the page, the toast, the card's text and button
    ["Could not check for updates: HTTP 503 Service Unavailable from https://x.example/v",
      "Could not check for updates: HTTP 503 Service Unavailable from https://x.example/v", ...unreachable],
    ["Could not check for updates: Timeout was reached", "Could not check for updates: Timeout was reached", ...unreachable],
    ["Could not resolve host", "Could not check for updates: Could not resolve host", ...unreachable],
    ["The connection to Tovalmie was lost.", "Could not check for updates: The connection to Tovalmie was lost.", ...unreachable],
    ["", "Could not check for updates: ", ...unreachable],
    // No release address in this build: nothing was asked of any channel.
    ["Update checks are not set up in this build",
      "Could not check for updates: Update checks are not set up in this build",
      "Update checks are not set up in this build.", "Check for updates"],
  ];
  for (const [error, toast, copy, button] of cases) {
    assert.equal(update_failure_text(error), toast, error);
    assert.deepEqual(update_failure_view(error), { copy, button }, error);
  }
});

test("a launch switch that cannot ask says what is wrong with the entry", () => {
  const folder = "Could not read the autostart file /home/ann/.config/autostart/app.tovalmie.desktop.desktop: "
    + "Is a directory (os error 21)";
  const cases = [
    // the failure text as it reaches the page, the switch's text
    [folder, folder],
    ["Could not find the program's own path: No such file or directory (os error 2)",
      "Could not find the program's own path: No such file or directory (os error 2)"],
    ["Command is_autostart_enabled not found", "Not available in this build."],
    ["", "Not available in this build."],
  ];
  for (const [error, text] of cases) assert.equal(launch_login_failure_text(error), text, error);
});

test("the prompts summary lists the chosen actions' labels", () => {
  const catalogue = [{ id: "summary_prompt", label: "Summary" }, { id: "action_items_prompt", label: "Action items" }];
  assert.equal(prompts_summary_text(["action_items_prompt", "summary_prompt"], catalogue), "Action items, Summary.");
  assert.equal(prompts_summary_text([{ id: "c1", label: "Follow-up email" }], catalogue), "Follow-up email.");
  assert.equal(prompts_summary_text([], catalogue), "No meeting actions selected yet.");
  assert.equal(prompts_summary_text(["unknown"], catalogue), "No meeting actions selected yet.");
});

test("app presence says what happens, and where no system tray shows Tovalmie says so", () => {
  const cases = [
    // hidden, tray shown, copy, toast
    [true, true, "Hidden from the taskbar; Tovalmie stays available in the system tray.",
      "Tovalmie will stay available from the system tray."],
    [true, null, "Hidden from the taskbar; Tovalmie stays available in the system tray.",
      "Tovalmie will stay available from the system tray."],
    [true, false, NO_TRAY_TEXT, NO_TRAY_TEXT],
    [false, true, "Keep Tovalmie in both the taskbar and system tray.", "Tovalmie is visible in the taskbar."],
    [false, false, "Keep Tovalmie in both the taskbar and system tray.", "Tovalmie is visible in the taskbar."],
  ];
  for (const [hidden, shown, copy, toast] of cases) {
    assert.equal(app_presence_text(hidden, shown), copy, `copy, hidden ${hidden}, tray ${shown}`);
    assert.equal(app_presence_toast(hidden, shown), toast, `toast, hidden ${hidden}, tray ${shown}`);
  }
  assert.equal(NO_TRAY_TEXT,
    "No system tray shows Tovalmie here, so it stays in the taskbar and closing the window minimises it.");
});
