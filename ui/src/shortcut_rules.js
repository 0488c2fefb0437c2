// The two global shortcuts' rules: defaults, labels in this desktop's words, and what a
// key press during capture turns into. Pure, for `node --test`.

export const SHORTCUT_KEYS = ["record_shortcut", "highlight_shortcut"];
export const DEFAULT_SHORTCUTS = { record_shortcut: "CmdOrCtrl+Alt+R", highlight_shortcut: "CmdOrCtrl+Alt+Shift+H" };
export const SHORTCUT_DESCRIPTIONS = {
  record_shortcut: "Toggles the recorder from any app.",
  highlight_shortcut: "Saves a timestamped marker while recording.",
};
export const IN_USE_TEXT = "In use by another app — click the shortcut to pick a different one.";
export const CAPTURE_PROMPT = "Press the new combination now · Esc keeps the current one.";
export const REFUSED_KEY = "That key cannot be used. Try another · Esc cancels.";
export const NEEDS_MODIFIER = "Add at least one modifier (Ctrl, Alt, or Shift) · Esc cancels.";
export const SAME_AS_OTHER = "Already used by the other Tovalmie shortcut. Try another · Esc cancels.";
export const TAKEN = "That combination is taken by another app. Try another · Esc cancels.";
// What the shortcuts header says: everywhere, or (no global shortcuts in this session)
// only where the page itself sees the keys.
export const SCOPE_ANY_APP = "Work in any app · click to change";
export const SCOPE_WINDOW = "Work only while Tovalmie is in front";

export function current_accelerator(key, settings) {
  const value = settings?.[key];
  return typeof value === "string" && value !== "" ? value : DEFAULT_SHORTCUTS[key];
}

const MODIFIER_WORDS = { cmdorctrl: "Ctrl", ctrl: "Ctrl", control: "Ctrl", alt: "Alt", option: "Alt",
  shift: "Shift", super: "Super", cmd: "Super", command: "Super", meta: "Super" };
const MODIFIER_ORDER = ["Ctrl", "Alt", "Shift", "Super"];

// The accelerator's tokens as this desktop names them: Ctrl, Alt, Shift, Super, then the
// key(s) in their order. "Ctrl++" names the plus key.
export function shortcut_tokens(accelerator) {
  const text = String(accelerator ?? "");
  const parts = text.endsWith("++") ? [...text.slice(0, -2).split("+"), "+"] : text.split("+");
  const modifiers = new Set();
  const keys = [];
  for (const part of parts) {
    if (part === "") continue;
    const modifier = MODIFIER_WORDS[part.toLowerCase()];
    if (modifier) modifiers.add(modifier);
    else keys.push(part);
  }
  return [...MODIFIER_ORDER.filter((name) => modifiers.has(name)), ...keys];
}

export const shortcut_label = (accelerator) => shortcut_tokens(accelerator).join("+");

const NAMED_KEYS = {
  " ": "Space", Spacebar: "Space", ArrowUp: "Up", ArrowDown: "Down", ArrowLeft: "Left", ArrowRight: "Right",
  Enter: "Enter", Backspace: "Backspace", Delete: "Delete", Tab: "Tab", Home: "Home", End: "End",
  PageUp: "PageUp", PageDown: "PageDown",
};
const MODIFIER_KEYS = new Set(["Shift", "Control", "Alt", "Meta", "AltGraph", "OS", "Super", "Hyper"]);

// The key part of an accelerator, or null when the key cannot be used: only keys the
// desktop's shortcut service can take (letters, digits, F1 to F24, the named keys).
// Letters come from the key's label, so they follow the keyboard's layout; digits come
// from the key's place, so Shift+1 is "1", not "!".
function key_name(event) {
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(event.key)) return event.key;
  if (Object.hasOwn(NAMED_KEYS, event.key)) return NAMED_KEYS[event.key];
  if (/^[a-z]$/i.test(event.key)) return event.key.toUpperCase();
  const code = /^(?:Key([A-Z])|Digit([0-9]))$/.exec(event.code ?? "");
  if (code) return code[1] ?? code[2];
  return null;
}

// One key press during capture: {ignore} (a modifier alone), {cancel} (Escape),
// {refusal: text} (the capture waits) or {accelerator}. `held`: the modifier keys down
// before this press (their keydown seen, their keyup not yet). WebKitGTK reports Super
// only that way, as the key "Super" with metaKey false on every press it modifies.
export function capture_key(event, otherAccelerator, held = new Set()) {
  if (event.key === "Escape") return { cancel: true };
  if (MODIFIER_KEYS.has(event.key)) return { ignore: true };
  const key = key_name(event);
  // A modifier no accelerator names would be left out of the combination saved.
  if (key === null || held.has("Hyper")) return { refusal: REFUSED_KEY };
  const modifiers = [];
  if (event.ctrlKey) modifiers.push("CmdOrCtrl");
  if (event.altKey) modifiers.push("Alt");
  if (event.shiftKey) modifiers.push("Shift");
  // The Super (logo) key is a modifier of its own here, never Ctrl.
  if (event.metaKey || ["Super", "Meta", "OS"].some((name) => held.has(name))) modifiers.push("Super");
  if (modifiers.length === 0 && !/^F\d+$/.test(key)) return { refusal: NEEDS_MODIFIER };
  const accelerator = [...modifiers, key].join("+");
  if (otherAccelerator && same_combination(accelerator, otherAccelerator)) return { refusal: SAME_AS_OTHER };
  return { accelerator };
}

// A refusal by the shortcut service as a whole (no global shortcuts in this session), as
// opposed to this one combination being taken.
export const service_unavailable = (error) => /^Global shortcuts\b/i.test(String(error ?? ""));

// The shell could not take this key at all (not a usable key on this keyboard), as
// opposed to another program holding the combination.
export const refused_by_shell = (error) => /\bis not valid\b/.test(String(error ?? ""));

// Whether two accelerators name the same combination, whatever their spelling.
export const same_combination = (a, b) => shortcut_label(a) === shortcut_label(b);

// The text a key's row shows after its registration failed.
export const registration_error_text = (error) => (service_unavailable(error) ? String(error) : IN_USE_TEXT);
