// What the Settings page shows, computed from plain values: panels, the microphone list,
// storage use, the audio-retention choice and its questions, app presence and the update
// check's texts. No DOM access here, so node can test it.

// A panel that does not exist falls back to Recording and is reported as such.
export function resolve_panel(panel, kind, existing) {
  return existing.includes(panel) ? { panel, kind } : { panel: "recording", kind: "settings_invalid" };
}

// ---- microphones

export const SYSTEM_DEFAULT_MICROPHONE = "System default microphone";

// The options of both microphone lists: the system default first, then each input, then
// the chosen microphone when it is no longer plugged in.
export function microphone_options(inputs, chosen) {
  const list = Array.isArray(inputs) ? inputs : [];
  const defaultName = list.find((input) => input?.is_default)?.name ?? null;
  const options = [
    { value: "", label: defaultName ? `System default · ${defaultName}` : SYSTEM_DEFAULT_MICROPHONE },
    ...list.map((input) => ({ value: input.name, label: input.name })),
  ];
  if (chosen && !list.some((input) => input.name === chosen)) {
    options.push({ value: chosen, label: `${chosen} · Unavailable` });
  }
  return { defaultName, options };
}

// ---- storage

// Decimal units: 1,000,000,000 bytes and up in GB with one decimal, else whole MB (at least 1).
export function storage_size_text(bytes) {
  const n = Number(bytes);
  if (!(n > 0)) return "0 MB";
  if (n >= 1e9) return `${(n / 1e9).toFixed(1)} GB`;
  return `${Math.max(1, Math.round(n / 1e6))} MB`;
}

export function storage_usage_text(usage) {
  const count = Number(usage?.meeting_count) || 0;
  return `${storage_size_text(usage?.total_bytes)} across ${count} ${count === 1 ? "meeting" : "meetings"}`;
}

// ---- audio retention

export const RETENTION_VALUES = ["0", "10", "25", "50", "100", "text"];

const count_of = (settings) => {
  const n = Number(settings?.audio_retention_count);
  return Number.isFinite(n) && settings?.audio_retention_count !== null ? n : 0;
};

// The current choice: "text" when audio goes once the transcript is ready, else the count.
export function retention_choice(settings) {
  return settings?.delete_audio_after_transcript === true ? "text" : String(count_of(settings));
}

// The option the list selects for the settings ("0" when none matches).
export function retention_option(settings) {
  const choice = retention_choice(settings);
  return RETENTION_VALUES.includes(choice) ? choice : "0";
}

export function retention_copy(choice) {
  return choice === "text"
    ? "Audio is deleted once its transcript is ready, which saves the most space. You can no longer play or retranscribe those meetings. Failed or empty transcriptions keep their audio so you can retry."
    : "Older meetings keep their transcript, notes and highlights. Only the audio files are removed.";
}

// What choosing `value` does: the update to send, and the question to ask first when
// it deletes more audio than the current choice (null when it asks nothing).
export function retention_change(settings, value) {
  const text = value === "text";
  const parsed = Number(value);
  const count = text ? count_of(settings) : Number.isFinite(parsed) ? parsed : 0;
  const current = retention_choice(settings);
  const currentCount = count_of(settings);
  let question = null;
  if (text && current !== "text") {
    question = {
      title: "Keep only transcripts and text?",
      body: "Audio of every meeting with a finished transcript is deleted now, and after each new transcript. You cannot play or retranscribe those meetings afterwards. Transcripts, notes and highlights stay. Recordings without a transcript keep their audio.",
      confirmLabel: "Delete audio and keep text",
      danger: true,
    };
  } else if (!text && count !== 0 && current !== "text" && (currentCount === 0 || currentCount > count)) {
    question = {
      title: `Keep audio for the last ${count} meetings only?`,
      body: "Audio files of older meetings are deleted now and after each new meeting. Transcripts, notes, and highlights are always kept. Unprocessed recordings are never touched.",
      confirmLabel: "Apply and clean up",
      danger: true,
    };
  }
  return { updates: { delete_audio_after_transcript: text, audio_retention_count: count }, question };
}

export function removed_audio_text(removed) {
  return `Removed audio from ${removed} ${removed === 1 ? "meeting" : "meetings"}. Their transcripts and notes are kept.`;
}

// ---- recording folder

export function recording_folder_view(settings) {
  const folder = typeof settings?.recording_directory === "string" && settings.recording_directory !== ""
    ? settings.recording_directory : null;
  return { text: folder ?? "App data folder (default)", title: folder ?? "", reset: folder !== null };
}

// ---- general

// Hidden from the taskbar, Tovalmie stays in the system tray; the setting is the record's `hide_dock_icon`.
// Where no system tray shows it (`tray_shown` false; null while not known), the window
// stays in the taskbar whatever the setting, and closing it minimises it.
export const NO_TRAY_TEXT =
  "No system tray shows Tovalmie here, so it stays in the taskbar and closing the window minimises it.";

export function app_presence_text(hidden, tray_shown = null) {
  if (hidden && tray_shown === false) return NO_TRAY_TEXT;
  return hidden
    ? "Hidden from the taskbar; Tovalmie stays available in the system tray."
    : "Keep Tovalmie in both the taskbar and system tray.";
}

export function app_presence_toast(hidden, tray_shown = null) {
  if (hidden && tray_shown === false) return NO_TRAY_TEXT;
  return hidden ? "Tovalmie will stay available from the system tray." : "Tovalmie is visible in the taskbar.";
}

export const theme_of = (settings) => (settings?.theme === "light" || settings?.theme === "dark" ? settings.theme : "system");

export const consent_reminder_on = (stored) => stored !== "dismissed";

// ---- about

// The maker's release page; the update reply never chooses where the button goes.
export const RELEASE_PAGE_URL = "https://tovalmie.app/releases";

// Texts after "force_check_update" answered: a newer version offers the release page,
// else "Up to date" until the button resets.
export function update_check_view(status) {
  if (status?.update_available) {
    return {
      copy: `Version ${status.latest_version ?? ""} is available. ${status.description ?? ""}`.trim(),
      button: "View release",
      link: RELEASE_PAGE_URL,
    };
  }
  return { copy: `Up to date · Tovalmie ${status?.current_version ?? ""}`, button: "Up to date", link: null };
}

// The launch switch's text when "is_autostart_enabled" fails: the core's sentence about
// the entry (a folder in its place, say, which the user can mend); the build's lack of
// the command otherwise.
export function launch_login_failure_text(error) {
  const text = String(error ?? "").trim();
  return text === "" || /^Command \S+ not found$/.test(text) ? "Not available in this build." : text;
}

export const UPDATE_RESET_MS = 2200;

// The card after a failed check: a build without a release address asked no channel, so
// it says that instead, and its button does not promise that trying again helps.
const UPDATES_NOT_SET_UP = "Update checks are not set up in this build";
export function update_failure_view(error) {
  if (String(error ?? "").startsWith(UPDATES_NOT_SET_UP)) {
    return { copy: `${UPDATES_NOT_SET_UP}.`, button: "Check for updates" };
  }
  return { copy: "Could not reach the Tovalmie release channel.", button: "Try again" };
}

// The toast of a failed check: the core's own failure texts already begin with the
// prefix, so it is added only to texts that lack it (a bridge or transport failure).
const UPDATE_FAILURE_PREFIX = "Could not check for updates: ";
export function update_failure_text(error) {
  const text = String(error ?? "");
  return text.startsWith(UPDATE_FAILURE_PREFIX) ? text : `${UPDATE_FAILURE_PREFIX}${text}`;
}

// ---- notes & actions

// The labels of the chosen meeting actions; entries are actions or ids of the catalogue.
export function prompts_summary_text(chosen, catalogue = []) {
  const labels = (Array.isArray(chosen) ? chosen : [])
    .map((entry) => (typeof entry === "string" ? (catalogue ?? []).find((action) => action?.id === entry)?.label : entry?.label))
    .filter((label) => typeof label === "string" && label !== "");
  return labels.length > 0 ? `${labels.join(", ")}.` : "No meeting actions selected yet.";
}
