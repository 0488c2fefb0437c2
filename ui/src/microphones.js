// The microphones: the device list that Home and Settings share, the one microphone test
// the core runs for either of them (a queue and an owner token), the Settings mic check,
// the Home mic test that stops itself after 12 s, and the first signal heard from each
// source. A test runs only while its page is in front; any start of a recording stops
// both (`stop_mic_tests`).

import { invoke } from "/assets/bridge.js";
import { $, el, replace_children, set_text, show } from "./dom.js";
import { emit, on } from "./events.js";
import { show_toast } from "./frame.js";
import { error_text } from "./frame_rules.js";
import { animate_meter } from "./meters.js";
import { PREF_KEYS, read_pref, write_pref } from "./prefs.js";
import { level_to_meter, level_word, recent_level_word } from "./recording_view.js";
import { SYSTEM_DEFAULT_MICROPHONE, microphone_options } from "./settings_rules.js";
import { ui } from "./state.js";

const MIC_LISTS = ["home-microphone-select", "settings-microphone-select"];
const MIC_CHECK_RESTING = "Make sure your microphone is picking you up.";
const MIC_POLL_MS = 120;
const MIC_TEST_POLL_MS = 150;
const MIC_TEST_LIMIT_MS = 12_000;
const MIC_CONFIRM_LEVEL = 0.2;

// ---- module state (outside UiState)

let micRequest = 0;            // the microphone list's request counter
let micQueue = Promise.resolve(); // the shared microphone test's queue
let micOwner = null;           // the token whose test the core runs now
let checkToken = null;         // the Settings mic check's current token
let checkBusy = false;
const micTest = { poll: null, stopTimer: null, starting: false, token: null, generation: 0 }; // Home's test

// "source-confirmed" once a source is heard for the first time: the key of its preference.
export function mark_source_confirmed(key) {
  if (read_pref(key) === "true") return;
  write_pref(key, "true");
  emit("source-confirmed", { key });
}

// ---- microphones

export async function refresh_microphones() {
  if (ui.recording) return;
  micRequest += 1;
  const request = micRequest;
  let inputs;
  try {
    inputs = await invoke("get_audio_inputs");
  } catch (error) {
    if (request !== micRequest) return;
    show_toast(`Could not list microphones: ${error_text(error)}`, "error");
    throw error;
  }
  if (request !== micRequest || ui.recording) return;
  const { defaultName, options } = microphone_options(inputs, ui.microphoneName);
  ui.defaultMicrophoneName = defaultName;
  for (const id of MIC_LISTS) {
    const list = $(id);
    const same = list.options.length === options.length
      && options.every((option, i) => list.options[i].value === option.value && list.options[i].text === option.label);
    // An unchanged list is left alone, so a list the user just opened stays open.
    if (!same) replace_children(list, options.map((option) => el("option", { value: option.value, text: option.label })));
  }
  select_microphone(ui.microphoneName);
}

export function select_microphone(name) {
  ui.microphoneName = name ? name : null;
  const value = ui.microphoneName ?? "";
  for (const id of MIC_LISTS) {
    const list = $(id);
    if ([...list.options].some((option) => option.value === value)) list.value = value;
    // A long device name is cut in the list's box: the whole of it shows on hover.
    list.title = list.selectedOptions[0]?.text ?? "";
  }
  set_text($("microphone-device-label"), ui.microphoneName ?? ui.defaultMicrophoneName ?? SYSTEM_DEFAULT_MICROPHONE);
}

// ---- the one microphone test of the core

// Runs `task` after every task queued before it; a failed task does not stop the queue.
export function mic_test_queue(task) {
  const run = micQueue.then(task);
  micQueue = run.catch(() => {});
  return run;
}

// True when the core's test runs for `token`; a test no longer `wanted` once it started
// is stopped again at once.
export function start_mic_test_for(token, wanted) {
  return mic_test_queue(async () => {
    if (!wanted()) return false;
    await invoke("start_mic_test", { microphoneName: ui.microphoneName ?? null });
    micOwner = token;
    if (wanted()) return true;
    micOwner = null;
    await invoke("stop_mic_test");
    return false;
  });
}

// Stops the core's test only when `token` started it, so an older test's stop is harmless.
export function stop_mic_test_for(token) {
  return mic_test_queue(async () => {
    if (token == null || micOwner !== token) return;
    micOwner = null;
    await invoke("stop_mic_test");
  });
}

// ---- the Settings mic check

const mic_check_allowed = () => ui.page === "settings" && document.visibilityState === "visible"
  && !ui.recording && !ui.startingRecording;

export async function start_settings_mic_check() {
  if (!mic_check_allowed() || checkBusy) return;
  const previous = checkToken;
  const token = {};
  checkToken = token;
  checkBusy = true;
  clearInterval(ui.micTestTimer);
  ui.micTestTimer = null;
  const button = $("settings-mic-test-button");
  const meter = $("settings-mic-test-meter");
  const copy = $("settings-mic-test-copy");
  button.disabled = true;
  set_text(button, "Test");
  show(meter, false);
  set_text(copy, "Starting microphone…");
  const wanted = () => checkToken === token && mic_check_allowed();
  try {
    if (previous) await stop_mic_test_for(previous).catch(() => {});
    await refresh_microphones().catch(() => {});
    if (!(await start_mic_test_for(token, wanted)) || !wanted()) return;
    set_text(button, "Stop");
    show(meter, true);
    const word = recent_level_word();
    let polling = false;
    ui.micTestTimer = setInterval(async () => {
      if (polling) return;
      polling = true;
      try {
        const level = await invoke("get_mic_test_level");
        if (!wanted()) return;
        const value = level_to_meter(level);
        animate_meter(meter, value);
        set_text(copy, `Listening… your voice is ${word(value, performance.now())}.`);
        if (value > MIC_CONFIRM_LEVEL) mark_source_confirmed(PREF_KEYS.micConfirmed);
      } catch {
        // A missed level only skips one frame of the meter.
      } finally {
        polling = false;
      }
    }, MIC_POLL_MS);
  } catch (error) {
    if (wanted()) set_text(copy, error_text(error));
  } finally {
    checkBusy = false;
    button.disabled = false;
  }
}

export async function stop_settings_mic_check() {
  const token = checkToken;
  checkToken = null;
  clearInterval(ui.micTestTimer);
  ui.micTestTimer = null;
  const button = $("settings-mic-test-button");
  button.disabled = checkBusy;
  set_text(button, "Test");
  show($("settings-mic-test-meter"), false);
  set_text($("settings-mic-test-copy"), MIC_CHECK_RESTING);
  if (token) await stop_mic_test_for(token).catch(() => {});
}

function toggle_settings_mic_check() {
  if (ui.micTestTimer) stop_settings_mic_check();
  else start_settings_mic_check();
}

// ---- the Home microphone test

const dialogs_open = () => $("onboarding-dialog").open || $("audio-permissions-dialog").open;
const mic_test_allowed = () => !ui.recording && !ui.startingRecording && !ui.processing && !ui.importing
  && document.visibilityState === "visible" && ui.page === "home" && !dialogs_open();

const stop_core_mic_test = (token) => stop_mic_test_for(token).catch(() => {});

export async function start_home_mic_test() {
  if (micTest.poll || micTest.starting || !mic_test_allowed()) return;
  micTest.starting = true;
  const generation = micTest.generation;
  const token = Symbol("home mic test");
  micTest.token = token;
  const wanted = () => micTest.token === token && micTest.generation === generation && mic_test_allowed();
  try {
    try {
      await refresh_microphones();
    } catch {
      // The test runs on the chosen device or the default.
    }
    if (!wanted()) {
      micTest.starting = false;
      stop_home_mic_test();
      return;
    }
    const started = await start_mic_test_for(token, wanted);
    micTest.starting = false;
    if (!started) {
      stop_home_mic_test();
      return;
    }
  } catch (error) {
    micTest.starting = false;
    if (wanted()) show_toast(`Mic check could not start: ${error_text(error)}`, "error");
    if (micTest.token === token) stop_home_mic_test();
    return;
  }
  if (!wanted()) {
    stop_core_mic_test(token);
    return;
  }
  const meter = $("home-mic-meter");
  meter.classList.add("live");
  set_text($("home-mic-test-label"), "Stop test");
  set_text($("home-mic-status"), "Listening");
  micTest.poll = setInterval(() => poll_home_mic(wanted), MIC_TEST_POLL_MS);
  micTest.stopTimer = setTimeout(() => stop_home_mic_test(), MIC_TEST_LIMIT_MS);
}

async function poll_home_mic(wanted) {
  let level;
  try {
    level = await invoke("get_mic_test_level");
  } catch {
    return;
  }
  if (!wanted()) return;
  const value = level_to_meter(Number(level) || 0);
  animate_meter($("home-mic-meter"), value);
  set_text($("home-mic-status"), level_word(value));
  if (value > MIC_CONFIRM_LEVEL) mark_source_confirmed(PREF_KEYS.micConfirmed);
}

export function stop_home_mic_test() {
  micTest.generation += 1;
  const token = micTest.token;
  micTest.token = null;
  clearTimeout(micTest.stopTimer);
  clearInterval(micTest.poll);
  micTest.stopTimer = null;
  micTest.poll = null;
  set_text($("home-mic-test-label"), "Test microphone");
  set_text($("home-mic-status"), "Ready");
  const meter = $("home-mic-meter");
  meter.classList.remove("live");
  for (const bar of meter.children) {
    bar.style.height = "";
    bar.style.opacity = "";
  }
  if (token) return stop_core_mic_test(token);
  return undefined;
}

// Before a recording starts, a dialog opens, or the page changes.
export function stop_mic_tests() {
  return Promise.all([stop_home_mic_test(), stop_settings_mic_check()]);
}

// ---- wiring

export function wire_handlers() {
  on("page-changed", ({ page }) => {
    if (page !== "home") stop_home_mic_test();
    if (page !== "settings") stop_settings_mic_check();
  });
  on("window-blurred", () => stop_home_mic_test());
  on("window-hidden", () => stop_mic_tests());
  on("window-resumed", () => refresh_microphones().catch(() => {}));
  for (const id of MIC_LISTS) $(id).addEventListener("focus", () => refresh_microphones().catch(() => {}));
  $("settings-microphone-select").addEventListener("change", (event) => {
    select_microphone(event.target.value);
    if (ui.micTestTimer) start_settings_mic_check();
  });
  $("home-microphone-select").addEventListener("change", async (event) => {
    select_microphone(event.target.value);
    // The Home test marks its meter "live" while it runs.
    if ($("home-mic-meter").classList.contains("live")) {
      await stop_home_mic_test();
      start_home_mic_test();
    }
  });
  $("settings-mic-test-button").addEventListener("click", toggle_settings_mic_check);
  $("home-mic-test-button").addEventListener("click", (event) => {
    event.preventDefault();
    if (micTest.poll || micTest.starting) stop_home_mic_test();
    else start_home_mic_test();
  });
}
