// The page's one state record. Memory only: nothing here is saved, a reload starts from
// these values and asks the core again. Every part of the page reads and writes `ui`;
// a change goes to the core first and the core's reply becomes the new value.

import { SPEECH_MODEL_IDS } from "./model_view.js";

export function make_ui_state() {
  return {
    meetings: [], // Meeting list, newest first
    meetingsLoaded: false, // the core answered "list_meetings" once (a failure counts)
    selectedId: null,
    activeMeeting: null, // the Meeting being recorded
    recording: false,
    startingRecording: false,
    processing: false,
    processingMeetingId: null,
    reportedProcessing: new Set(), // meeting ids whose failure was already announced
    importing: false,
    startedAt: 0, // ms
    healthMonitoringStartedAt: 0, // ms
    recordingSignals: { meetingId: null, microphone: false, system: false, microphoneWarned: false },
    timer: null,
    levelTimer: null,
    levelPollGeneration: 0,
    lastHealthUpdate: 0,
    micTestTimer: null,
    microphoneName: null, // null: the system default
    defaultMicrophoneName: null,
    permissions: null,
    models: [],
    currentModel: null,
    downloadingModel: null,
    modelProgress: null,
    modelDownloadError: "",
    modelCancelling: false,
    onboardingStep: 0,
    onboardingMaxStep: 0,
    onboardingModelId: null,
    recordingChecks: new Map(),
    recordingCheckPending: new Set(),
    settings: null, // the core's Settings record as last returned
    calendarIntegration: null,
    outlookCalendar: null,
    transcriptSegments: new Map(), // meeting id -> TranscriptSegment list
    transcriptSearch: { open: false, meetingId: null, query: "", replacement: "", index: 0 },
    activePromptTemplate: "summary_prompt",
    activeMeetingTab: "transcript",
    editingSummary: null,
    editingNote: null,
    actionSettingsOrder: [],
    actionSettingsChecked: new Set(),
    customDrafts: [],
    promptDrafts: new Map(),
    query: "",
    settingsPanel: "recording",
    appVersion: "0.1.10", // replaced at start-up by the version the core reports
    jobs: [],
    jobProgress: new Map(), // meeting id -> JobProgress
    page: "home",
    meetingFilter: "all",
    playbackRate: 1,
  };
}

export const ui = make_ui_state();

// ---- what the state says, for every part

// The recording's own record while it runs (the page keeps its duration and highlights
// current); once stopped, the listed copy, which the core's events keep current.
export function selected_meeting() {
  if (ui.selectedId == null) return null;
  const listed = ui.meetings.find((meeting) => meeting.id === ui.selectedId) ?? null;
  if (ui.activeMeeting?.id === ui.selectedId && (ui.recording || !listed)) return ui.activeMeeting;
  return listed;
}

// The two speech models, the one in use first.
export function speech_models() {
  const list = ui.models.filter((model) => SPEECH_MODEL_IDS.includes(model.id));
  const current = list.findIndex((model) => model.id === ui.currentModel);
  if (current > 0) list.unshift(...list.splice(current, 1));
  return list;
}

export const first_model_downloaded = () => speech_models()[0]?.downloaded === true;
