// The record and highlight shortcuts that work in every application: registered by the
// page with the shell's global-shortcut service at start-up, changed in Settings by
// pressing the new combination, and shown as keycaps on Home, in the sidebar and on the
// recording console. The core only stores the two settings.

import { invoke, listen } from "/assets/bridge.js";
import { ensure_settings, update_settings } from "./core_settings.js";
import { $, el, replace_children, set_text } from "./dom.js";
import { show_toast } from "./frame.js";
import { error_text } from "./frame_rules.js";
import { direct_record, mark_moment, stop_recording_flow } from "./recording.js";
import {
  CAPTURE_PROMPT, IN_USE_TEXT, REFUSED_KEY, SCOPE_ANY_APP, SCOPE_WINDOW, SHORTCUT_DESCRIPTIONS, SHORTCUT_KEYS, TAKEN,
  capture_key, current_accelerator, refused_by_shell, registration_error_text, same_combination, service_unavailable,
  shortcut_label, shortcut_tokens,
} from "./shortcut_rules.js";
import { ui } from "./state.js";

const registered = {}; // key -> the accelerator the page registered for it
const errors = {}; // key -> the text its Settings row shows instead of its description
let listening = null; // the "shell-shortcut" and "shell-shortcut-held" subscriptions, once
let capture = null; // { key, busy, held, onKey, onHeld, onPointer, pointerTimer } while a capture runs
const keysDown = new Set(); // the modifier keys down in the window, by name (WebKitGTK gives Super only so)

const BUTTONS = { record_shortcut: "record-shortcut-button", highlight_shortcut: "highlight-shortcut-button" };
const COPIES = { record_shortcut: "record-shortcut-copy", highlight_shortcut: "highlight-shortcut-copy" };
const other_key = (key) => (key === "record_shortcut" ? "highlight_shortcut" : "record_shortcut");

const ACTIONS = {
  record_shortcut: () => (ui.recording ? stop_recording_flow() : direct_record()),
  highlight_shortcut: () => mark_moment(),
};

function on_shell_shortcut(payload) {
  if (payload?.state !== "Pressed") return;
  const key = SHORTCUT_KEYS.find((candidate) => registered[candidate] === payload.accelerator);
  if (key) ACTIONS[key]();
}

// A shortcut the desktop does not take globally (a Wayland session, a browser) still works
// while the window has the keyboard. One the shell holds never reaches the window: the
// desktop hands its keys to the program, or to the other program that holds them.
function on_window_key(event) {
  if (event.type === "keyup") {
    keysDown.delete(event.key);
    return;
  }
  const pressed = capture_key(event, "", keysDown);
  if (pressed.ignore) keysDown.add(event.key);
  if (capture || event.repeat || !pressed.accelerator) return;
  const key = SHORTCUT_KEYS.find((candidate) => (registered[candidate] === undefined || errors[candidate] !== undefined)
    && same_combination(current_accelerator(candidate, ui.settings), pressed.accelerator));
  if (!key) return;
  // The window's own keys (Ctrl+R starts a recording) do not act on it a second time.
  event.preventDefault();
  event.stopImmediatePropagation();
  ACTIONS[key]();
}

// Another program took a shortcut's keys while a capture had let them go (held false),
// or let go of them and the shortcut works again (held true).
function on_shortcut_held(payload) {
  const key = SHORTCUT_KEYS.find((candidate) => registered[candidate] === payload?.accelerator);
  if (!key) return;
  if (payload.held) delete errors[key];
  else errors[key] = IN_USE_TEXT;
  render_shortcuts();
}

// ---- registration

// `when_free`: keys another program holds do not refuse the shortcut; the shell takes them
// as soon as they are free ("shell-shortcut-held"), and the row says they are in use
// until then.
async function hold_keys(key, accelerator, when_free) {
  const taken = await invoke("shell_register_shortcut", { accelerator, whenFree: when_free });
  registered[key] = accelerator;
  if (taken === false) errors[key] = IN_USE_TEXT;
}

export async function register_shortcut(key, accelerator) {
  const held = registered[key];
  if (held === accelerator) return;
  if (held !== undefined) {
    await invoke("shell_unregister_shortcut", { accelerator: held }).catch(() => {});
    delete registered[key];
  }
  try {
    await hold_keys(key, accelerator, false);
  } catch (error) {
    if (held !== undefined) {
      try {
        await hold_keys(key, held, true);
      } catch {
        // The old one is gone too; the key stays without a shortcut.
      }
    }
    throw error;
  }
}

export async function register_global_shortcuts() {
  listening ??= Promise.all([
    listen("shell-shortcut", (event) => on_shell_shortcut(event.payload)),
    listen("shell-shortcut-held", (event) => on_shortcut_held(event.payload)),
  ]);
  await listening;
  try {
    await ensure_settings();
  } catch {
    // The defaults stand in.
  }
  for (const key of SHORTCUT_KEYS) {
    delete errors[key];
    try {
      // Keys another program holds at start are the shortcut's once it lets go of them.
      await hold_keys(key, current_accelerator(key, ui.settings), true);
    } catch (error) {
      errors[key] = registration_error_text(error_text(error));
    }
  }
  render_shortcuts();
}

// ---- display

export const shortcut_keycaps = (accelerator) => shortcut_tokens(accelerator).map((token) => el("kbd", { text: token }));

function set_keycaps(element, accelerator) {
  const label = shortcut_label(accelerator);
  if (element.dataset.accelerator === label) return;
  element.dataset.accelerator = label;
  replace_children(element, shortcut_keycaps(accelerator));
}

export function render_shortcuts() {
  if (capture) return;
  const record = current_accelerator("record_shortcut", ui.settings);
  const highlight = current_accelerator("highlight_shortcut", ui.settings);
  // A session without global shortcuts refuses both keys with one sentence: say it once,
  // and the header says where the keys work instead.
  const shown = new Set();
  const windowOnly = SHORTCUT_KEYS.some((key) => service_unavailable(errors[key]));
  set_text($("shortcuts-scope"), windowOnly ? SCOPE_WINDOW : SCOPE_ANY_APP);
  for (const key of SHORTCUT_KEYS) {
    const button = $(BUTTONS[key]);
    set_text(button, shortcut_label(current_accelerator(key, ui.settings)));
    let text = errors[key] ?? SHORTCUT_DESCRIPTIONS[key];
    if (errors[key] && service_unavailable(errors[key])) {
      if (shown.has(errors[key])) text = SHORTCUT_DESCRIPTIONS[key];
      shown.add(errors[key]);
    }
    set_text($(COPIES[key]), text);
    // Only the row that says what is wrong is marked; the other reads as usual.
    button.closest(".settings-row, .shortcut-row")?.classList.toggle("needs-attention", text === errors[key]);
  }
  set_keycaps($("record-shortcut-hint"), record);
  set_keycaps($("sidebar-record-keys"), record);
  set_keycaps($("highlight-shortcut-kbd"), highlight);
  // Where the key could not be registered (a Wayland session, another program holds it)
  // it works nowhere, so the tooltip does not promise it.
  $("highlight-button").setAttribute(
    "title",
    errors.highlight_shortcut ? "Mark this moment" : `Mark this moment (${shortcut_label(highlight)}, works globally)`,
  );
}

// ---- capture in Settings

function end_capture() {
  if (!capture) return Promise.resolve();
  window.removeEventListener("keydown", capture.onKey, true);
  window.removeEventListener("keyup", capture.onHeld, true);
  window.removeEventListener("focus", capture.onHeld);
  window.removeEventListener("pointerdown", capture.onPointer, true);
  clearTimeout(capture.pointerTimer);
  $(BUTTONS[capture.key]).classList.remove("capturing");
  capture = null;
  // The row shows its description again once the shortcuts have their keys back.
  return suspend_shortcuts(false).finally(render_shortcuts);
}

// While a combination is captured the registered shortcuts let their keys through to
// the page, so pressing one that is in use can be refused instead of acted on. The
// shell ends a suspension by itself when the page loads again.
function suspend_shortcuts(suspend) {
  return invoke("shell_suspend_shortcuts", { suspend }).catch(() => {});
}

function say(key, text) {
  set_text($(COPIES[key]), text);
}

async function take_accelerator(key, accelerator) {
  capture.busy = true;
  try {
    await register_shortcut(key, accelerator);
  } catch (error) {
    const text = error_text(error);
    say(key, service_unavailable(text) ? `${text.replace(/\.$/, "")} · Esc cancels.` : refused_by_shell(text) ? REFUSED_KEY : TAKEN);
    capture.busy = false;
    return;
  }
  let saved = null;
  try {
    await update_settings({ [key]: accelerator });
    delete errors[key];
    saved = `Shortcut saved: ${shortcut_label(accelerator)}.`;
  } catch (error) {
    show_toast(`Could not save the shortcut: ${error_text(error)}`, "error");
  }
  // "Saved" once the shortcuts have their keys again, so a press right after it works.
  await end_capture();
  if (saved) show_toast(saved);
}

export function capture_shortcut(key) {
  if (capture) return;
  const button = $(BUTTONS[key]);
  // `held`: the modifier keys down, by name, for those the window reports only as keys.
  capture = { key, busy: false, held: new Set(), onKey: null, onHeld: null, onPointer: null, pointerTimer: null };
  set_text(button, "Press keys…");
  button.classList.add("capturing");
  say(key, CAPTURE_PROMPT);
  suspend_shortcuts(true);
  capture.onKey = (event) => {
    event.preventDefault();
    event.stopImmediatePropagation();
    if (!capture) return;
    const outcome = capture_key(event, current_accelerator(other_key(key), ui.settings), capture.held);
    if (outcome.ignore) capture.held.add(event.key);
    if (outcome.ignore || capture.busy) return;
    if (outcome.cancel) end_capture();
    else if (outcome.refusal) say(key, outcome.refusal);
    else take_accelerator(key, outcome.accelerator);
  };
  capture.onPointer = () => {
    if (capture && !capture.busy) end_capture();
  };
  // A key let go, or the window back from elsewhere: what was let go meanwhile is unknown.
  capture.onHeld = (event) => (event.type === "keyup" ? capture?.held.delete(event.key) : capture?.held.clear());
  window.addEventListener("keydown", capture.onKey, true);
  window.addEventListener("keyup", capture.onHeld, true);
  window.addEventListener("focus", capture.onHeld);
  // From the next turn on, so the click that started the capture does not end it.
  capture.pointerTimer = setTimeout(() => window.addEventListener("pointerdown", capture.onPointer, true), 0);
}

export function wire_handlers() {
  // On the document, before the page's own key handlers (the window's capture of a new
  // combination comes first).
  document.addEventListener("keydown", on_window_key, true);
  document.addEventListener("keyup", on_window_key, true);
  window.addEventListener("blur", () => keysDown.clear());
  for (const key of SHORTCUT_KEYS) {
    $(BUTTONS[key]).addEventListener("click", (event) => {
      event.preventDefault();
      capture_shortcut(key);
    });
  }
}
