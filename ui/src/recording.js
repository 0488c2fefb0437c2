// The recording console: the Home start button, the start flow with its checks, the
// console page while a recording runs (clock, level meters, track health, marked moments),
// the stop with its progress texts, and the receipt notice shown after a recording.
//
// States: idle -> starting (`startingRecording`) -> recording (console, clock and polling)
// -> stopping (`processing`, console hidden, banner on the stopped meeting) -> idle once
// "stop_meeting_recording" answers. A failed stop returns to recording when the core still
// records. Moving to another page never stops the core's recording; a reload finds it again
// (`resume_recording_console`).

import { invoke } from "/assets/bridge.js";
import { rename_meeting_flow } from "./actions.js";
import { ask_recording_consent } from "./consent.js";
import { $, el, end_edit_on_enter, replace_children, set_text, show } from "./dom.js";
import { emit, on } from "./events.js";
import { give_back_focus, keep_focus, next_control } from "./focus.js";
import { default_meeting_title, format_clock, format_duration, format_meeting_date } from "./format.js";
import { announce_processing, notify_system, show_page, show_toast } from "./frame.js";
import { error_text } from "./frame_rules.js";
import { animate_meter } from "./meters.js";
import { PREF_KEYS, read_pref, write_pref } from "./prefs.js";
import { first_model_downloaded, selected_meeting, speech_models, ui } from "./state.js";
import { has_audio, is_meeting_processing } from "./meeting_view.js";
import {
  open_meeting, reload_meetings, render_highlights, render_meeting_list, render_meeting_stage, select_meeting,
  set_processing_banner,
} from "./meetings.js";
import { mark_source_confirmed, refresh_microphones, stop_mic_tests } from "./microphones.js";
import { complete_onboarding, open_audio_help, open_onboarding } from "./onboarding.js";
import {
  CHECK_DISMISSED_PREFIX, FIRST_CHECK_MEETING, FIRST_CHECK_REVIEWED, HEALTH_STALE_SUMMARY,
  HEALTH_STALE_WARNING, MEETING_AUDIO_HINT, finalization_texts,
  highlight_chip_text, recent_level_word, record_button_view,
  recording_check_gate, recording_check_notice, recording_ended_elsewhere, recording_ended_text, recording_eyebrow,
  recording_health_view,
  recording_start_ms, stop_result_text, track_meter_value, update_recording_signals,
} from "./recording_view.js";
import { render_transcript } from "./transcript.js";

// ---- state (besides UiState)

const CLOCK_MS = 250;
const LEVEL_POLL_MS = 120;
const HEALTH_STALE_MS = 4000;
const MIC_SILENCE_MS = 12_000;
const HIGHLIGHT_FLASH_MS = 1600;

const START_WHILE_PROCESSING =
  "Finishing the previous transcript. Open its progress to wait or cancel; the audio stays saved.";
const PAUSED_WHILE_RECORDING = "Background transcription is paused while you record — it resumes when you stop.";
const NO_MIC_TOAST = "No microphone signal. Check the input device; system audio may still be recording.";
const NO_MIC_BODY = "The microphone has captured only silence so far. Check your input device.";
const MARKS_EMPTY =
  "Press Mark moment when something important is said. You can jump to it in the transcript later.";

let levelInFlight = false;
let highlightFlashing = false;
let confirmedSources = { meetingId: null, microphone: false, system: false };
let shownNotice = null; // the receipt notice on the card, for Dismiss

// ---- record button and chrome

export function render_record_button() {
  const view = record_button_view({ ...ui, modelDownloaded: first_model_downloaded() });
  $("empty-start-button").disabled = view.disabled;
  set_text($("home-record-button-label"), view.label);
  set_text($("home-record-button-detail"), view.detail);
  set_text($("start-recording-reason"), view.reason);
  show($("view-processing-button"), view.showProgressLink);
}

export function apply_recording_chrome() {
  document.body.classList.toggle("meeting-recording", ui.recording);
  show($("sidebar-record-button"), !ui.recording);
  show($("sidebar-recording-button"), ui.recording);
  $("sidebar-record-button").disabled = ui.processing || ui.startingRecording;
  if (ui.page === "recording" && !ui.recording) show_page(ui.selectedId ? "meetings" : "home");
}

// ---- start

export async function start_recording_flow(title) {
  if (ui.recording || ui.startingRecording) return;
  if (ui.processing) {
    show_toast(START_WHILE_PROCESSING);
    render_record_button();
    return;
  }
  // The control that started it is disabled meanwhile (and the consent dialog cannot give
  // it the focus back); it gets it again when the start ends without a recording.
  const opener = document.activeElement;
  ui.startingRecording = true;
  render_record_button();
  apply_recording_chrome();
  try {
    if (!(await ask_recording_consent())) return;
    await stop_mic_tests();
    const name = typeof title === "string" && title.trim() !== "" ? title.trim() : default_meeting_title();
    set_text($("console-state"), "Recording both sides");
    try {
      await refresh_microphones();
    } catch {
      // The list only names the devices; the core opens the chosen one or the default.
    }
    const meeting = await invoke("start_meeting_recording", { title: name, microphoneName: ui.microphoneName ?? null });
    ui.activeMeeting = meeting;
    ui.recording = true;
    ui.startedAt = recording_start_ms(meeting.started_at);
    select_meeting(meeting.id);
    show_page("recording");
    start_level_polling();
    render_meeting_stage();
    // Stop takes the focus now that the console shows, not after the list comes back.
    give_back_focus(opener);
    await reload_meetings(meeting.id);
    if (ui.importing || ui.meetings.some((entry) => entry.status === "processing")) show_toast(PAUSED_WHILE_RECORDING);
  } catch (error) {
    show_toast(error_text(error), "error");
  } finally {
    ui.startingRecording = false;
    render_record_button();
    apply_recording_chrome();
    give_back_focus(opener);
  }
}

// The tray, the menu and the record shortcut: the window comes forward when the start
// needs the user (a transcript still running, the consent reminder, no speech model).
export async function direct_record() {
  const needsWindow = ui.processing
    || read_pref(PREF_KEYS.consentReminder) !== "dismissed"
    || !speech_models().some((model) => model.downloaded);
  if (needsWindow) {
    // Each step may fail (no window in a browser); the recording can start without it.
    for (const action of ["show", "unminimize", "focus"]) await invoke("shell_window", { action }).catch(() => {});
  }
  return start_recording_flow();
}

// ---- clock, levels and health

export function stop_level_polling() {
  ui.levelPollGeneration += 1;
  clearInterval(ui.timer);
  clearInterval(ui.levelTimer);
  ui.timer = null;
  ui.levelTimer = null;
}

export function start_level_polling() {
  stop_level_polling();
  const generation = ui.levelPollGeneration;
  levelInFlight = false;
  const keepers = { microphone: recent_level_word(), system: recent_level_word() };
  ui.healthMonitoringStartedAt = ui.lastHealthUpdate = Date.now();
  render_recording_health(null);
  tick_clock();
  ui.timer = setInterval(tick_clock, CLOCK_MS);
  ui.levelTimer = setInterval(() => poll_levels(generation, keepers), LEVEL_POLL_MS);
}

function tick_clock() {
  const elapsed = Math.max(0, (Date.now() - ui.startedAt) / 1000);
  const text = format_clock(elapsed);
  set_text($("recording-timer"), text);
  set_text($("sidebar-recording-timer"), text);
  if (ui.activeMeeting) ui.activeMeeting.duration_seconds = elapsed;
  if (Date.now() - ui.lastHealthUpdate > HEALTH_STALE_MS) {
    set_text($("recording-health-summary"), HEALTH_STALE_SUMMARY);
    set_health_warning(HEALTH_STALE_WARNING);
  }
}

async function poll_levels(generation, keepers) {
  if (levelInFlight || ui.levelPollGeneration !== generation) return;
  levelInFlight = true;
  try {
    const reply = await invoke("get_meeting_audio_levels");
    // Null: the core could not look without waiting; a changed generation: polling moved on.
    if (!reply || ui.levelPollGeneration !== generation) return;
    ui.lastHealthUpdate = Date.now();
    render_recording_health(reply);
    const signals = ui.recordingSignals;
    if (!signals.microphone && !signals.microphoneWarned
      && Date.now() - ui.healthMonitoringStartedAt > MIC_SILENCE_MS) {
      signals.microphoneWarned = true;
      show_toast(NO_MIC_TOAST, "error");
      notify_system("No microphone signal", NO_MIC_BODY);
    }
    const microphone = track_meter_value(reply.microphone_health, reply.microphone);
    const system = track_meter_value(reply.system_health, reply.system_audio);
    animate_meter($("microphone-meter"), microphone);
    animate_meter($("system-meter"), system);
    const now = Date.now();
    set_text($("microphone-level-word"), keepers.microphone(microphone, now));
    set_text($("system-level-word"), keepers.system(system, now));
  } catch {
    // The next tick asks again; four seconds without an answer shows in the summary.
  } finally {
    if (ui.levelPollGeneration === generation) levelInFlight = false;
  }
}

function set_health_warning(text) {
  set_text($("recording-health-warning"), text);
  show($("recording-health-warning"), text !== "");
  show($("recording-alert"), text !== "");
}

function confirm_source(key, health) {
  if (!health || health.signal_age_seconds == null || health.capture_failed || confirmedSources[key]) return;
  confirmedSources[key] = true;
  mark_source_confirmed(key === "microphone" ? PREF_KEYS.micConfirmed : PREF_KEYS.systemAudioConfirmed);
}

export function render_recording_health(reply) {
  const elapsed = Math.max(0, (Date.now() - ui.healthMonitoringStartedAt) / 1000);
  const meetingId = ui.activeMeeting?.id ?? null;
  ui.recordingSignals = update_recording_signals(ui.recordingSignals, meetingId, reply);
  if (confirmedSources.meetingId !== meetingId) confirmedSources = { meetingId, microphone: false, system: false };
  const view = recording_health_view(reply, elapsed, ui.recordingSignals);

  set_text($("meeting-audio-hint"), view.showHint ? MEETING_AUDIO_HINT : "");
  show($("meeting-audio-hint"), view.showHint);
  show($("recording-audio-help"), view.showHint);
  set_health_warning(view.warning);

  const rails = [
    ["microphone", view.microphone, reply?.microphone_health],
    ["system", view.system, reply?.system_health],
  ];
  for (const [key, track, health] of rails) {
    const rail = $(`${key}-rail`);
    set_text($(`${key}-signal-text`), track.signal);
    set_text($(`${key}-file-status`), track.written);
    rail.classList.toggle("rail-error", track.warning !== "");
    rail.classList.toggle("rail-ok", track.updating && track.warning === "");
    confirm_source(key, health);
  }
  set_text($("recording-health-summary"), view.summary);
}

// ---- console

export function render_recording_console() {
  show($("recording-console"), ui.recording);
  const meeting = ui.activeMeeting;
  if (!meeting) return;
  const title = $("recording-title");
  if (document.activeElement !== title && title.value !== meeting.title) title.value = meeting.title ?? "";
  set_text($("recording-eyebrow"), recording_eyebrow(meeting.started_at, format_meeting_date));
  render_recording_marks();
}

export function render_recording_marks() {
  const seconds = ui.activeMeeting?.highlights ?? [];
  replace_children($("recording-marks"),
    seconds.map((second) => el("li", { class: "mark-chip", text: highlight_chip_text(second) })));
  set_text($("recording-marks-empty"), MARKS_EMPTY);
  show($("recording-marks-empty"), seconds.length === 0);
}

// ---- marked moments

export async function mark_moment() {
  if (!ui.recording) return;
  try {
    const reply = await invoke("add_meeting_highlight");
    const time = format_duration(reply.seconds);
    if (ui.activeMeeting) ui.activeMeeting.highlights = [...(ui.activeMeeting.highlights ?? []), reply.seconds];
    const meeting = selected_meeting();
    if (meeting) {
      render_highlights(meeting);
      render_transcript(meeting);
    }
    render_recording_marks();
    if (ui.recording && !highlightFlashing) {
      const label = $("highlight-button-label");
      const previous = label.textContent;
      highlightFlashing = true;
      label.textContent = `✦ Saved ${time}`;
      setTimeout(() => {
        label.textContent = previous;
        highlightFlashing = false;
      }, HIGHLIGHT_FLASH_MS);
    }
    show_toast(`Highlight saved at ${time}.`);
    notify_system("Highlight saved", `Marked ${time} in this recording.`);
  } catch (error) {
    show_toast(error_text(error), "error");
  }
}

// ---- stop

export async function stop_recording_flow() {
  if (!ui.recording || ui.processing) return;
  const id = ui.activeMeeting?.id ?? ui.selectedId;
  ui.processing = true;
  ui.processingMeetingId = id;
  ui.reportedProcessing.delete(id);
  ui.recording = false;
  stop_level_polling();
  $("stop-meeting-button").disabled = true;
  show($("recording-console"), false);
  select_meeting(id);
  show_page("meetings");
  set_processing_banner({ percent: 3, copy: "Mixing both audio tracks…", cancelEnabled: true, visible: true });
  render_meeting_stage();
  render_record_button();
  announce_processing("closing", "Recording stopped. Closing audio files, then preparing your transcript.");
  try {
    const meeting = await invoke("stop_meeting_recording");
    ui.activeMeeting = null;
    ui.processing = false;
    ui.processingMeetingId = null;
    try {
      await reload_meetings(meeting.id);
    } catch (error) {
      show_toast(error_text(error), "error");
    }
    const text = stop_result_text(meeting, ui.reportedProcessing, first_model_downloaded());
    if (text) {
      // The toast's own live region reads the text out; the announcement region only
      // notes the phase, so the result is heard once.
      announce_processing(meeting.status, "");
      show_toast(text);
    }
  } catch (error) {
    ui.processing = false;
    ui.processingMeetingId = null;
    show_toast(error_text(error), "error");
    const still = await invoke("is_meeting_recording").then((reply) => reply === true, () => false);
    if (still) {
      ui.recording = true;
      show($("recording-console"), true);
      set_processing_banner({ visible: false });
      show_page("recording");
      start_level_polling();
    } else {
      ui.activeMeeting = null;
      await reload_meetings().catch((reason) => show_toast(error_text(reason), "error"));
    }
  } finally {
    $("stop-meeting-button").disabled = false;
    render_meeting_stage();
    emit("jobs-changed");
    keep_focus();
  }
}

// "meeting-finalization-progress": the core closes the tracks of the stopped recording.
export function on_finalization_progress(payload) {
  const meetingId = payload?.meetingId ?? null;
  const shown = meetingId === null || meetingId === ui.selectedId
    || (ui.processing && meetingId === ui.processingMeetingId);
  if (!shown) return;
  const texts = finalization_texts(payload?.phase);
  announce_processing(payload?.phase ?? "", texts.announcement);
  set_processing_banner({ copy: texts.copy });
}

// ---- a recording the core ended on its own

// "meeting-state-changed" for the running console's meeting in any other state: the core
// stopped it (a track it could not write). The console closes as after a stop, on the
// meeting, which keeps its audio; the reason is shown and sent as a notification.
export function on_recording_meeting_changed(meeting) {
  if (!recording_ended_elsewhere(ui.recording, ui.activeMeeting?.id, meeting)) return;
  ui.recording = false;
  ui.activeMeeting = null;
  stop_level_polling();
  show($("recording-console"), false);
  select_meeting(meeting.id);
  show_page("meetings");
  render_record_button();
  render_meeting_stage();
  const text = recording_ended_text(meeting);
  announce_processing("error", text);
  show_toast(text, "error");
  notify_system("Recording stopped", text);
}

// ---- resume after a reload of the page

export function resume_recording_console() {
  const meeting = ui.meetings.find((entry) => entry.status === "recording") ?? null;
  ui.activeMeeting = meeting;
  if (meeting) select_meeting(meeting.id);
  ui.startedAt = meeting ? recording_start_ms(meeting.started_at) : Date.now();
  show_page("recording");
  start_level_polling();
  render_meeting_list();
  render_meeting_stage();
}

// ---- the receipt after a recording

export function render_recording_check(meeting) {
  const card = $("recording-check-card");
  show(card, false);
  shownNotice = null;
  if (!meeting) return;
  const id = meeting.id;
  const recordingThis = meeting.status === "recording" || (ui.recording && ui.activeMeeting?.id === id);
  if (recordingThis || is_meeting_processing(meeting, ui) || !has_audio(meeting)) return;
  if (read_pref(CHECK_DISMISSED_PREFIX + id) === "true") return;
  if (!ui.recordingChecks.has(id)) {
    if (ui.recordingCheckPending.has(id)) return;
    ui.recordingCheckPending.add(id);
    invoke("get_recording_check", { id }).then(
      (check) => {
        ui.recordingCheckPending.delete(id);
        ui.recordingChecks.set(id, check ?? null);
        if (ui.selectedId === id) render_recording_check(selected_meeting());
      },
      () => ui.recordingCheckPending.delete(id), // nothing cached: a later render asks again
    );
    return;
  }
  const notice = recording_check_notice(ui.recordingChecks.get(id), meeting);
  const gate = recording_check_gate(notice, id, (key) => read_pref(key));
  if (!gate.show) return;
  if (gate.claim) write_pref(FIRST_CHECK_MEETING, id);
  shownNotice = notice;
  card.classList.toggle("needs-attention", notice.warning);
  card.classList.toggle("subtle-notice", notice.subtle);
  set_text($("recording-check-title"), notice.title);
  show($("recording-check-title"), !notice.subtle);
  set_text($("recording-check-copy"), notice.copy);
  const setup = $("recording-check-setup");
  show(setup, notice.warning || notice.subtle);
  set_text(setup, notice.subtle ? "Audio setup" : "Check audio setup");
  show(card, true);
}

function dismiss_recording_check() {
  if (!ui.selectedId) return;
  write_pref(CHECK_DISMISSED_PREFIX + ui.selectedId, "true");
  if (shownNotice && !shownNotice.warning && !shownNotice.subtle) write_pref(FIRST_CHECK_REVIEWED, "true");
  render_recording_check(selected_meeting());
  // The card went with its button: on to the next control, as Tab would go (the next
  // banner's, else the transcript's).
  const card = $("recording-check-card");
  keep_focus(() => next_control(card, $("meeting-stage")));
}

// ---- wiring

export function wire_handlers() {
  on("stage-drawn", ({ meeting }) => {
    apply_recording_chrome();
    render_record_button();
    render_recording_check(meeting);
    render_recording_console();
  });
  on("models-changed", () => render_record_button());
  on("processing-ended", () => {
    render_record_button();
    apply_recording_chrome();
  });
  $("sidebar-record-button").addEventListener("click", () => start_recording_flow());
  $("empty-start-button").addEventListener("click", () => start_recording_flow());
  $("onboarding-test-button").addEventListener("click", () => {
    complete_onboarding();
    start_recording_flow("Test recording");
  });
  $("view-processing-button").addEventListener("click", () => {
    if (ui.processingMeetingId) open_meeting(ui.processingMeetingId);
  });
  $("highlight-button").addEventListener("click", () => mark_moment());
  $("stop-meeting-button").addEventListener("click", () => stop_recording_flow());
  $("recording-alert-help").addEventListener("click", () => open_audio_help());
  $("recording-audio-help").addEventListener("click", () => {
    invoke("open_privacy_settings", { pane: "system_audio" })
      .catch((error) => show_toast(error_text(error), "error"));
  });
  $("recording-check-setup").addEventListener("click", () => open_onboarding("audio"));
  $("recording-check-dismiss").addEventListener("click", () => dismiss_recording_check());
  const title = $("recording-title");
  title.addEventListener("change", () => {
    if (ui.activeMeeting) rename_meeting_flow(ui.activeMeeting, title);
  });
  end_edit_on_enter(title);
}
