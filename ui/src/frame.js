// The page's frame: start-up, the core's events, navigation between the five pages,
// the theme, the toast, the confirm dialog, system notifications, announcements,
// diagnostics, window keys and file drops.
//
// The other parts of the page (recording.js, meetings.js, settings.js, …) are plain
// modules; main.js hands their namespaces to `use_areas` and the frame calls their
// exported functions by name (`reload_meetings`, `show_new_meeting`, …). A part that is
// not there yet is skipped, so the frame runs on its own.

import { invoke, listen, onDragDrop } from "/assets/bridge.js";
import { $, maybe, open_dialogs, show } from "./dom.js";
import {
  NAV_ITEMS,
  PAGES,
  STARTUP_LOADERS,
  THEME_KEY,
  drop_outcome,
  error_text,
  key_action,
  may_notify,
  resolve_page,
  startup_failure_text,
  theme_choice,
  theme_for,
  update_text,
} from "./frame_rules.js";
import { read_pref, write_pref } from "./prefs.js";
import { ui } from "./state.js";

// ---- state (outside UiState: the toast's timers and where it sits)

const INFO_TOAST_MS = 5000;
const ERROR_TOAST_MS = 10000;
let infoTimer = null;
let errorTimer = null;
let toastHost = null; // the dialog the toast sits in, or null for the body
let areas = [];

const dark_query = () => window.matchMedia("(prefers-color-scheme: dark)");

// ---- the other parts of the page

export function use_areas(modules) {
  areas = modules;
}

// The exported function `name` of some part, or null while no part has it.
export function area(name) {
  for (const module of areas) if (typeof module[name] === "function") return module[name];
  return null;
}

// Calls that part function when some part has it; undefined otherwise.
export function call_area(name, ...args) {
  const fn = area(name);
  return fn ? fn(...args) : undefined;
}

// ---- diagnostics

export function report_ui_diagnostic(kind, line = 0) {
  const visiblePanels = document.querySelectorAll(".settings-panel:not(.hidden)").length;
  invoke("log_ui_diagnostic", { kind, panel: ui.settingsPanel, visiblePanels, line: Number(line) || 0 }).catch(() => {});
}

// ---- navigation

export function show_page(key) {
  const page = resolve_page(key, ui);
  ui.page = page;
  document.body.dataset.page = page;
  for (const k of PAGES) show($(`page-${k}`), k === page);
  for (const [k, id] of Object.entries(NAV_ITEMS)) {
    const item = $(id);
    item.classList.toggle("active", k === page);
    item.setAttribute("aria-current", k === page ? "page" : "false");
  }
  call_area("close_meeting_menu");
  if (page !== "home") call_area("stop_home_mic_test");
  if (page !== "settings") call_area("stop_settings_mic_check");
}

// Navigation that belongs to other parts; until they are there, the page alone.
const show_new_meeting = () => (area("show_new_meeting") ? call_area("show_new_meeting") : show_page("home"));
const open_meetings_page = () => (area("open_meetings_page") ? call_area("open_meetings_page") : show_page("meetings"));
function open_settings(panel = "recording") {
  return area("open_settings") ? call_area("open_settings", panel) : show_page("settings");
}

async function open_activity() {
  show_page("activity");
  try {
    await call_area("load_jobs");
  } catch (error) {
    const list = maybe("jobs-list");
    if (list) list.textContent = "Background jobs could not be loaded.";
    show_toast(`Could not load background jobs: ${error_text(error)}`, "error");
  }
}

// ---- theme

export function apply_theme(choice) {
  const c = theme_choice(choice);
  document.documentElement.dataset.theme = theme_for(c, dark_query().matches);
  write_pref(THEME_KEY, c);
}

export async function save_theme(choice) {
  apply_theme(choice);
  if (!ui.settings) return;
  try {
    ui.settings = await invoke("update_settings", { updates: { theme: theme_choice(choice) } });
  } catch (error) {
    show_toast(`Could not save the theme: ${error_text(error)}`, "error");
  }
}

function follow_system_theme() {
  dark_query().addEventListener("change", () => apply_theme(ui.settings?.theme ?? read_pref(THEME_KEY, "system")));
}

// ---- toast

function place_toast(toast, has_text) {
  const dialogs = open_dialogs();
  const host = has_text && dialogs.length > 0 ? dialogs[dialogs.length - 1] : null;
  if (host === toastHost && toast.parentElement === (host ?? document.body)) return;
  toastHost = host;
  (host ?? document.body).append(toast);
  // Back to the body when that dialog closes, so the toast never hides with it.
  host?.addEventListener("close", () => {
    if (toastHost === host) {
      toastHost = null;
      document.body.append(toast);
    }
  }, { once: true });
}

function render_toast() {
  const toast = $("toast");
  const error = $("toast-error-message").textContent !== "";
  const has_text = error || $("toast-message").textContent !== "";
  toast.className = "toast";
  toast.classList.toggle("show", has_text);
  toast.classList.toggle("error", error);
  show($("dismiss-toast"), has_text);
  place_toast(toast, has_text);
}

export function show_toast(text, kind = "info") {
  if (kind === "error") {
    clearTimeout(infoTimer);
    clearTimeout(errorTimer);
    $("toast-message").textContent = "";
    $("toast-error-message").textContent = String(text);
    errorTimer = setTimeout(() => {
      $("toast-error-message").textContent = "";
      render_toast();
    }, ERROR_TOAST_MS);
  } else {
    clearTimeout(infoTimer);
    $("toast-message").textContent = String(text);
    infoTimer = setTimeout(() => {
      $("toast-message").textContent = "";
      render_toast();
    }, INFO_TOAST_MS);
  }
  render_toast();
}

export function dismiss_toast() {
  clearTimeout(infoTimer);
  clearTimeout(errorTimer);
  $("toast-message").textContent = "";
  $("toast-error-message").textContent = "";
  render_toast();
}

// ---- confirm dialog

export function ask_confirm({ title, body, confirmLabel = "Confirm", danger = false }) {
  const dialog = $("confirm-dialog");
  $("confirm-dialog-title").textContent = title ?? "Are you sure?";
  $("confirm-dialog-body").textContent = body ?? "";
  $("confirm-dialog-accept").textContent = confirmLabel;
  dialog.classList.toggle("danger", Boolean(danger));
  return new Promise((resolve) => {
    let answered = false;
    const finish = (answer) => {
      if (answered) return;
      answered = true;
      $("confirm-dialog-accept").removeEventListener("click", accept);
      $("confirm-dialog-cancel").removeEventListener("click", cancel);
      dialog.removeEventListener("close", cancel);
      if (dialog.open) dialog.close();
      resolve(answer);
    };
    const accept = () => finish(true);
    const cancel = () => finish(false);
    $("confirm-dialog-accept").addEventListener("click", accept);
    $("confirm-dialog-cancel").addEventListener("click", cancel);
    dialog.addEventListener("close", cancel); // Escape
    dialog.showModal();
  });
}

// ---- notifications and announcements

let notificationAsked = false;

async function notification_permission() {
  if (!("Notification" in window)) return false;
  if (Notification.permission !== "default") return Notification.permission === "granted";
  if (notificationAsked) return false;
  notificationAsked = true;
  return (await Notification.requestPermission()) === "granted";
}

export async function notify_system(title, body) {
  if (!may_notify(ui.settings, document.hasFocus())) return;
  try {
    if (await notification_permission()) new Notification(title, { body });
  } catch {
    // A notification that cannot be shown is not worth interrupting the user for.
  }
}

export function announce_processing(phase, text) {
  const region = $("processing-announcement");
  if (region.dataset.phase === phase) return;
  region.dataset.phase = phase;
  region.textContent = text;
}

// ---- platform texts

export function apply_platform_texts() {
  document.body.dataset.platform = "linux";
  for (const element of document.querySelectorAll(".retired-inference, [data-retired-inference]")) show(element, false);
  call_area("apply_notes_panel_texts");
}

// ---- core events

const CORE_EVENTS = [
  ["new-meeting-requested", () => show_new_meeting()],
  ["direct-record-requested", () => call_area("direct_record")],
  ["stop-recording-requested", () => call_area("stop_recording_flow")],
  ["meeting-state-changed", (p) => {
    call_area("on_recording_meeting_changed", p);
    return call_area("on_meeting_state_changed", p);
  }],
  ["update-available", (p) => show_toast(update_text(p))],
  ["meeting-transcript-segment", (p) => call_area("on_transcript_segment", p)],
  ["meeting-finalization-progress", (p) => call_area("on_finalization_progress", p)],
  ["meeting-processing-progress", (p) => call_area("on_processing_progress", p)],
  ["meeting-processing-error", (p) => call_area("on_processing_error", p)],
  ["meeting-processing-cancelled", (p) => call_area("on_processing_cancelled", p)],
  ["model-download-progress", on_model_download_progress],
  // The download flow waits for the command's reply instead.
  ["model-download-complete", () => {}],
  ["speaker-job-changed", () => {}],
];

function on_model_download_progress(payload) {
  if (!payload || payload.id !== ui.downloadingModel) return;
  ui.modelProgress = { downloaded: payload.downloaded, total: payload.total };
  call_area("render_model_status");
}

export async function subscribe_core_events() {
  window.addEventListener("error", (event) => report_ui_diagnostic("error", event.lineno || 0));
  window.addEventListener("unhandledrejection", () => report_ui_diagnostic("unhandled_rejection", 0));
  // In order, each awaited: a failure leaves the later events unheard and is reported.
  for (const [name, handler] of CORE_EVENTS) await listen(name, (event) => handler(event.payload));
}

// ---- window keys, focus and drops

function on_key(event) {
  const action = key_action(
    {
      key: event.key,
      ctrl: event.ctrlKey,
      meta: event.metaKey,
      shift: event.shiftKey,
      target: event.target?.tagName?.toLowerCase() ?? "",
      dialog_open: open_dialogs().length > 0,
    },
    {
      recording: ui.recording,
      processing: ui.processing,
      page: ui.page,
      can_find: (ui.transcriptSegments.get(ui.selectedId)?.length ?? 0) > 0,
    },
  );
  if (action === null) return;
  if (action === "escape") {
    if (call_area("is_meeting_menu_open")) call_area("close_meeting_menu");
    else if (ui.transcriptSearch.open) call_area("close_transcript_search");
    return;
  }
  event.preventDefault();
  if (action === "new_meeting") show_new_meeting();
  else if (action === "open_settings") open_settings("recording");
  else if (action === "stop_recording") call_area("stop_recording_flow");
  else if (action === "start_recording") call_area("start_recording_flow");
  else if (action === "find") call_area("open_transcript_search");
}

function on_window_focus() {
  call_area("refresh_microphones")?.catch?.(() => {});
  if (maybe("onboarding-dialog")?.open || maybe("audio-permissions-dialog")?.open) call_area("recheck_permissions");
  if (ui.page === "settings") call_area("select_settings_panel", ui.settingsPanel, "settings_resumed");
}

const drop_busy = () => ui.recording || ui.processing || ui.importing;

function on_drag_drop({ type, paths }) {
  const overlay = $("drop-overlay");
  if (type === "enter" || type === "over") {
    show(overlay, !drop_busy());
    return;
  }
  show(overlay, false);
  if (type !== "drop") return;
  const outcome = drop_outcome(paths, drop_busy());
  if (outcome?.toast) show_toast(outcome.toast, "error");
  else if (outcome?.import) call_area("import_audio_flow", outcome.import);
}

function block_zoom() {
  for (const name of ["gesturestart", "gesturechange", "gestureend"])
    document.addEventListener(name, (event) => event.preventDefault());
  window.addEventListener("wheel", (event) => {
    if (event.ctrlKey) event.preventDefault();
  }, { passive: false });
}

const METERS = [
  ["microphone-meter", 22],
  ["system-meter", 22],
  ["settings-mic-test-meter", 22],
  ["home-mic-meter", 26],
  ["home-system-meter", 26],
];

function build_meters() {
  for (const [id, bars] of METERS) {
    const meter = maybe(id);
    if (!meter) continue;
    if (area("build_meter")) call_area("build_meter", meter, bars);
    else meter.replaceChildren(...Array.from({ length: bars }, () => document.createElement("span")));
  }
}

function on_click(id, handler) {
  maybe(id)?.addEventListener("click", handler);
}

export function wire_ui_handlers() {
  on_click("nav-home", () => show_new_meeting());
  on_click("new-meeting-button", () => show_new_meeting());
  on_click("meetings-empty-new-button", () => show_new_meeting());
  on_click("nav-meetings", () => open_meetings_page());
  on_click("view-all-meetings-button", () => open_meetings_page());
  on_click("sidebar-record-button", () => call_area("start_recording_flow"));
  on_click("sidebar-recording-button", () => {
    show_page("recording");
    call_area("render_meeting_stage");
  });
  on_click("home-model-link", () => open_settings("transcription"));
  on_click("open-settings-button", () => open_settings(ui.page === "settings" ? ui.settingsPanel : "recording"));
  on_click("open-jobs-button", () => open_activity());
  on_click("dismiss-toast", () => dismiss_toast());
  maybe("home-recent-list")?.addEventListener("click", (event) => {
    const row = event.target.closest("[data-meeting-id]");
    if (row) call_area("open_meeting", row.dataset.meetingId);
  });

  window.addEventListener("keydown", on_key);
  window.addEventListener("pointerdown", (event) => {
    if (!event.target.closest?.("[data-menu-anchor]")) call_area("close_meeting_menu");
  });
  window.addEventListener("blur", () => call_area("stop_home_mic_test"));
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) return;
    call_area("stop_home_mic_test");
    call_area("stop_settings_mic_check");
  });
  window.addEventListener("focus", on_window_focus);
  try {
    onDragDrop(on_drag_drop);
  } catch {
    console.warn("Could not enable audio drag and drop");
  }
  // Each part connects its own controls.
  for (const module of areas) if (typeof module.wire_handlers === "function") module.wire_handlers();
}

// ---- start

// Runs one loader; its failure is kept for the start-up toast, not thrown.
async function run_loader([fn_name, name]) {
  try {
    await call_area(fn_name);
    return { name, error: null };
  } catch (error) {
    return { name, error: error ?? "unknown error" };
  }
}

export async function start_ui() {
  try {
    apply_platform_texts();
    block_zoom();
    build_meters();
    wire_ui_handlers();
    show_page("home");
    try {
      await subscribe_core_events();
    } catch (error) {
      show_toast(`Live updates are unavailable: ${error_text(error)}`, "error");
    }
    ui.recording = await invoke("is_meeting_recording").then((r) => r === true, () => false);
    const failure = startup_failure_text(await Promise.all(STARTUP_LOADERS.map(run_loader)));
    if (failure) show_toast(failure, "error");
    try {
      await call_area("register_global_shortcuts");
    } catch {
      // Shortcuts that cannot be registered only cost the global keys.
    }
    try {
      await call_area("check_permissions_flow");
    } catch (error) {
      show_toast(`Could not check permissions: ${error_text(error)}`, "error");
    }
    if (ui.recording) await call_area("resume_recording_console");
  } catch (error) {
    show_toast(`Tovalmie could not finish starting: ${error_text(error)}`, "error");
  }
  document.body.dataset.ready = "true";
}

// At script load, before start-up: the stored theme, and the system's changes.
export function apply_stored_theme() {
  apply_theme(read_pref(THEME_KEY, "system"));
  follow_system_theme();
}
