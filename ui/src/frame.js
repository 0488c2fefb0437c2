// The page's frame: start-up, the core's events, navigation between the five pages,
// the theme, the toast, the confirm dialog, system notifications, announcements,
// diagnostics, window keys and file drops.
//
// The frame imports no part of the page. What it needs of them (the core's events, the
// window keys' actions, the start-up loaders) main.js hands to `start_ui`; what happens
// in the window (a page shown, the window back in front, a drop) it dispatches as the
// page's events (events.js).

import { invoke, listen, notificationPermission, onDragDrop, sendNotification, shellChecksFocus } from "/assets/bridge.js";
import { $, focus_first, open_dialogs, show } from "./dom.js";
import { update_settings } from "./core_settings.js";
import { emit } from "./events.js";
import { keep_focus } from "./focus.js";
import {
  NAV_ITEMS,
  PAGES,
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
import { build_meters } from "./meters.js";
import { read_pref, write_pref } from "./prefs.js";
import { ui } from "./state.js";

// ---- state (outside UiState: the toast's timers and where it sits)

const INFO_TOAST_MS = 5000;
const ERROR_TOAST_MS = 10000;
let infoTimer = null;
let errorTimer = null;
let toastHost = null; // the dialog the toast sits in, or null for the body
const toastHeld = new Set(); // "hover" and/or "focus" while the user is at the toast
let toastReturn = null; // what had the focus before the user moved into the toast

const dark_query = () => window.matchMedia("(prefers-color-scheme: dark)");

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
  emit("page-changed", { page });
  // A control on the page just hidden had the focus: the new page's takes it.
  keep_focus();
}

// ---- theme

let shownTheme = "system";  // the choice the page shows, saved or not yet

export function apply_theme(choice) {
  const c = theme_choice(choice);
  shownTheme = c;
  document.documentElement.dataset.theme = theme_for(c, dark_query().matches);
  write_pref(THEME_KEY, c);
}

export async function save_theme(choice) {
  apply_theme(choice);
  if (!ui.settings) return;
  try {
    await update_settings({ theme: theme_choice(choice) });
  } catch (error) {
    show_toast(`Could not save the theme: ${error_text(error)}`, "error");
  }
}

// The desktop's window follows a new choice as it is saved, so this change can come
// before the core's reply: the choice shown decides, not the record still held.
function follow_system_theme() {
  dark_query().addEventListener("change", () => apply_theme(shownTheme));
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

// Each line goes after its time, counted again from the start once the toast is no
// longer hovered or focused: a message being read or reached by keyboard stays.
function arm_toast_line(kind) {
  const error = kind === "error";
  clearTimeout(error ? errorTimer : infoTimer);
  const line = $(error ? "toast-error-message" : "toast-message");
  if (toastHeld.size > 0 || line.textContent === "") return;
  const timer = setTimeout(() => {
    line.textContent = "";
    render_toast();
  }, error ? ERROR_TOAST_MS : INFO_TOAST_MS);
  if (error) errorTimer = timer;
  else infoTimer = timer;
}

function hold_toast(reason, held) {
  const before = toastHeld.size > 0;
  if (held) toastHeld.add(reason);
  else toastHeld.delete(reason);
  if (before === toastHeld.size > 0) return;
  arm_toast_line("info");
  arm_toast_line("error");
}

export function show_toast(text, kind = "info") {
  if (kind === "error") {
    $("toast-message").textContent = "";
    $("toast-error-message").textContent = String(text);
    arm_toast_line("info");
  } else {
    $("toast-message").textContent = String(text);
  }
  arm_toast_line(kind);
  render_toast();
}

export function dismiss_toast() {
  clearTimeout(infoTimer);
  clearTimeout(errorTimer);
  const hadFocus = $("toast").contains(document.activeElement);
  $("toast-message").textContent = "";
  $("toast-error-message").textContent = "";
  toastHeld.clear();
  render_toast();
  // The dismiss button hides with the toast: back to where the user came from.
  if (hadFocus) focus_first(toastReturn);
  keep_focus();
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
  const answer = await notificationPermission(false);
  if (answer !== "default") return answer === "granted";
  if (notificationAsked) return false;
  notificationAsked = true;
  return (await notificationPermission(true)) === "granted";
}

export async function notify_system(title, body) {
  // In the desktop window the shell leaves out what comes while the window has the focus.
  if (!may_notify(ui.settings, !shellChecksFocus && document.hasFocus())) return;
  try {
    if (await notification_permission()) await sendNotification(title, body);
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
}

// "update-available": a newer release, in the toast.
export function show_update(payload) {
  show_toast(update_text(payload));
}

// ---- core events

// `core_events`: [event name, handler of its payload] pairs, subscribed in order.
export async function subscribe_core_events(core_events) {
  window.addEventListener("error", (event) => report_ui_diagnostic("error", event.lineno || 0));
  window.addEventListener("unhandledrejection", () => report_ui_diagnostic("unhandled_rejection", 0));
  // In order, each awaited: a failure leaves the later events unheard and is reported.
  for (const [name, handler] of core_events) await listen(name, (event) => handler(event.payload));
}

// ---- window keys, focus and drops

// `actions`: what each window key does (key_action's names).
function on_key(event, actions) {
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
  // Escape keeps its default: an open dialog closes itself.
  if (action !== "escape") event.preventDefault();
  if (action !== "none") actions[action]();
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
  else if (outcome?.import) emit("audio-dropped", { path: outcome.import });
}

function block_zoom() {
  for (const name of ["gesturestart", "gesturechange", "gestureend"])
    document.addEventListener(name, (event) => event.preventDefault());
  window.addEventListener("wheel", (event) => {
    if (event.ctrlKey) event.preventDefault();
  }, { passive: false });
}

function wire_window(keys) {
  $("dismiss-toast").addEventListener("click", () => dismiss_toast());
  const toast = $("toast");
  toast.addEventListener("pointerenter", () => hold_toast("hover", true));
  toast.addEventListener("pointerleave", () => hold_toast("hover", false));
  toast.addEventListener("focusin", (event) => {
    if (event.relatedTarget instanceof Element && !toast.contains(event.relatedTarget)) toastReturn = event.relatedTarget;
    hold_toast("focus", true);
  });
  toast.addEventListener("focusout", (event) => hold_toast("focus", toast.contains(event.relatedTarget)));
  window.addEventListener("keydown", (event) => on_key(event, keys));
  window.addEventListener("blur", () => emit("window-blurred"));
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) emit("window-hidden");
  });
  window.addEventListener("focus", () => emit("window-resumed"));
  try {
    onDragDrop(on_drag_drop);
  } catch {
    console.warn("Could not enable audio drag and drop");
  }
}

// ---- start

// Runs one loader; its failure is kept for the start-up toast, not thrown.
async function run_loader([load, name]) {
  try {
    await load();
    return { name, error: null };
  } catch (error) {
    return { name, error: error ?? "unknown error" };
  }
}

// The page's start, with what main.js connected:
//   parts        each part's `wire_handlers` (its controls and its subscriptions)
//   core_events  [event name, handler] pairs
//   keys         key_action's name -> what it does
//   loaders      [load, what it loads] pairs, run together; failures make one toast
//   shortcuts    registers the global shortcuts
//   permissions  checks the microphone and opens the setup when needed
//   resume       shows the console of a recording that runs since before a reload
export async function start_ui({ parts, core_events, keys, loaders, shortcuts, permissions, resume }) {
  try {
    apply_platform_texts();
    block_zoom();
    build_meters();
    wire_window(keys);
    for (const wire of parts) wire();
    show_page("home");
    try {
      await subscribe_core_events(core_events);
    } catch (error) {
      show_toast(`Live updates are unavailable: ${error_text(error)}`, "error");
    }
    ui.recording = await invoke("is_meeting_recording").then((r) => r === true, () => false);
    const failure = startup_failure_text(await Promise.all(loaders.map(run_loader)));
    if (failure) show_toast(failure, "error");
    try {
      await shortcuts();
    } catch {
      // Shortcuts that cannot be registered only cost the global keys.
    }
    try {
      await permissions();
    } catch (error) {
      show_toast(`Could not check permissions: ${error_text(error)}`, "error");
    }
    if (ui.recording) await resume();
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
