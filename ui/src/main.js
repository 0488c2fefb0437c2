// The page's entry: the theme before anything shows, then every part of the page
// connected, then start-up. The parts call each other through imports and follow each
// other through the page's events (events.js); what reaches them from outside (the
// core's events, the window's keys, the start-up loaders) is connected here.
import * as activity from "./activity.js";
import * as actions from "./actions.js";
import { wire_focus } from "./focus.js";
import { apply_stored_theme, show_update, start_ui } from "./frame.js";
import * as meetings from "./meetings.js";
import * as microphones from "./microphones.js";
import * as model from "./model.js";
import * as notes from "./notes.js";
import * as onboarding from "./onboarding.js";
import * as prompts_dialog from "./prompts_dialog.js";
import * as recording from "./recording.js";
import * as settings from "./settings.js";
import * as shortcuts from "./shortcuts.js";
import { ui } from "./state.js";
import * as transcript from "./transcript.js";

// The core's events, subscribed in this order.
const CORE_EVENTS = [
  ["new-meeting-requested", () => meetings.show_new_meeting()],
  ["direct-record-requested", () => recording.direct_record()],
  ["stop-recording-requested", () => recording.stop_recording_flow()],
  ["meeting-state-changed", (meeting) => {
    recording.on_recording_meeting_changed(meeting);
    return meetings.on_meeting_state_changed(meeting);
  }],
  ["update-available", show_update],
  ["meeting-transcript-segment", transcript.on_transcript_segment],
  ["meeting-finalization-progress", recording.on_finalization_progress],
  ["meeting-processing-progress", meetings.on_processing_progress],
  ["meeting-processing-error", meetings.on_processing_error],
  ["meeting-processing-cancelled", meetings.on_processing_cancelled],
  ["model-download-progress", model.on_model_download_progress],
  // The download flow waits for the command's reply instead.
  ["model-download-complete", () => {}],
  ["speaker-job-changed", () => {}],
];

// What the window's keys do (frame_rules.js `key_action` names them).
const KEYS = {
  escape: () => {
    if (actions.is_meeting_menu_open()) actions.close_meeting_menu();
    else if (ui.transcriptSearch.open) transcript.close_transcript_search();
  },
  new_meeting: () => meetings.show_new_meeting(),
  open_settings: () => settings.open_settings("recording"),
  stop_recording: () => recording.stop_recording_flow(),
  start_recording: () => recording.start_recording_flow(),
  find: () => transcript.open_transcript_search(),
};

// The start-up loaders in their order, with the names the user reads.
const STARTUP_LOADERS = [
  [meetings.reload_meetings, "the meeting library"],
  [microphones.refresh_microphones, "microphones"],
  [model.load_models_and_settings, "models"],
  [settings.show_app_version, "the app version"],
  [activity.load_jobs, "background jobs"],
];

const WIRING = {
  parts: [
    recording, meetings, transcript, actions, model, microphones, settings, activity, notes, prompts_dialog, onboarding,
    shortcuts,
  ].map((part) => part.wire_handlers),
  core_events: CORE_EVENTS,
  keys: KEYS,
  loaders: STARTUP_LOADERS,
  shortcuts: shortcuts.register_global_shortcuts,
  permissions: onboarding.check_permissions_flow,
  resume: recording.resume_recording_console,
};

apply_stored_theme();
wire_focus();
start_ui(WIRING);
