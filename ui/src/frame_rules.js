// The frame's decisions, kept free of the DOM so that `node --test` checks them:
// which page a key leads to, which theme applies, what a key press does, which dropped
// file is imported, what the start-up toast says and when a notification may show.

export const PAGES = ["home", "recording", "meetings", "activity", "settings"];

// Navigation item of each page; "recording" marks none.
export const NAV_ITEMS = {
  home: "nav-home",
  meetings: "nav-meetings",
  activity: "open-jobs-button",
  settings: "open-settings-button",
};

// An unknown key shows Home; the recording console without a recording falls back to
// the selected meeting, else Home.
export function resolve_page(key, { recording = false, selectedId = null } = {}) {
  if (!PAGES.includes(key)) return "home";
  if (key === "recording" && !recording) return selectedId === null || selectedId === undefined ? "home" : "meetings";
  return key;
}

export const THEME_KEY = "tovalmie-theme";
export const THEME_CHOICES = ["system", "light", "dark"];

export const theme_choice = (value) => (value === "light" || value === "dark" ? value : "system");

// The root's data-theme for a choice while the system does or does not prefer dark.
export function theme_for(choice, prefers_dark) {
  const c = theme_choice(choice);
  if (c === "dark" || (c === "system" && prefers_dark)) return "dark";
  return "light";
}

// One toast for every loader that failed: `outcomes` are { name, error } in the loaders'
// order, error undefined or null for a loader that worked. Null when all worked.
export function startup_failure_text(outcomes) {
  const failed = outcomes.filter((o) => o.error !== undefined && o.error !== null);
  if (failed.length === 0) return null;
  return `Tovalmie started without ${failed.map((o) => o.name).join(", ")}: ${error_text(failed[0].error)}`;
}

// The core rejects with a plain string; a script fault arrives as an Error.
export function error_text(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

export const AUDIO_EXTENSIONS = ["wav", "mp3", "m4a", "aac", "flac", "ogg", "oga", "webm"];

// Compared in lower case on the text after the last "." of the file name.
export function is_supported_audio(path) {
  const name = String(path ?? "").split(/[\\/]/).pop();
  const dot = name.lastIndexOf(".");
  return dot > 0 && AUDIO_EXTENSIONS.includes(name.slice(dot + 1).toLowerCase());
}

export const DROP_UNSUPPORTED = "Drop in a supported audio file: WAV, MP3, M4A, AAC, FLAC, OGG, or WebM.";

// What a drop does: { import: path } for the first supported file, { toast } when files
// came but none is audio, null when nothing was dropped or the page is busy.
export function drop_outcome(paths, busy) {
  if (busy || !paths || paths.length === 0) return null;
  const audio = paths.find(is_supported_audio);
  return audio === undefined ? { toast: DROP_UNSUPPORTED } : { import: audio };
}

// The action of a key press on the window, or null. `key` is KeyboardEvent.key; `target`
// the lower-case tag name of the element the key goes to.
export function key_action({ key, ctrl = false, meta = false, shift = false, target = "", dialog_open = false },
                           { recording = false, processing = false, page = "home", can_find = false } = {}) {
  if (dialog_open || ["input", "textarea", "select"].includes(target)) return null;
  if (key === "Escape") return "escape";
  if (!(ctrl || meta)) return null;
  switch (String(key).toLowerCase()) {
    case "n":
      return recording ? "none" : "new_meeting";
    case ",":
      return "open_settings";
    case "r":
      if (shift) return null;
      if (recording) return "stop_recording";
      return processing ? "none" : "start_recording";
    case "f":
      return page === "meetings" && can_find ? "find" : null;
    default:
      return null;
  }
}

// The info toast of "update-available".
export function update_text(status) {
  const version = status?.latest_version;
  return version ? `Tovalmie ${version} is available. See Settings → About.` : "A Tovalmie update is available.";
}

// System notifications: only when enabled, not in silent mode, and the page is not in front.
export function may_notify(settings, has_focus) {
  return settings?.notifications_enabled !== false && settings?.silent_mode_enabled !== true && !has_focus;
}
