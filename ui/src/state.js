// The page's one state record. Memory only: nothing here is saved, a reload starts from
// these values and asks the core again. Every part of the page reads and writes `ui`;
// a change goes to the core first and the core's reply becomes the new value.

export function make_ui_state() {
  return {
    meetings: [], // Meeting list, newest first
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
