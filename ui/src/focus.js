// Where the keyboard focus goes when the control that had it disappears: a page that is
// left, a dialog that closes, an editor that is saved, a list drawn again. The focus
// never falls to the page's body; it goes to the control the action names (its opener,
// the row it was on), else to the page's own first control.

import { can_focus, focus_first } from "./dom.js";

// The element that last had the focus, so a focus that fell away can be told from one the
// user moved to the page on purpose (a click on an empty spot leaves this focusable).
let lastFocused = null;

// Each page's control that stands for it, in order of preference.
const LANDINGS = {
  home: ["empty-start-button", "nav-home"],
  recording: ["stop-meeting-button", "highlight-button"],
  meetings: [() => document.querySelector("#meeting-list .meeting-row.active"), "meeting-search",
    "meetings-empty-new-button", "nav-meetings"],
  activity: ["open-jobs-button"],
  settings: [() => document.querySelector("#settings-nav .settings-nav-item.active"), "open-settings-button"],
};

const page_landing = () => LANDINGS[document.body.dataset.page] ?? [];

const focus_held = () => {
  const active = document.activeElement;
  return Boolean(active && active !== document.body && can_focus(active));
};

const focus_fell = () => !focus_held() && lastFocused !== null && !can_focus(lastFocused);

// After an action: when the focus fell away with a control that went, it goes to the
// first of `candidates` the user can reach, else to the page's landing control.
export function keep_focus(...candidates) {
  if (focus_fell()) focus_first(candidates, page_landing());
}

// After an action that disabled its own control meanwhile: the browser then moves the
// focus to the body, which nothing tells from a click on an empty spot once the control
// is enabled again. The focus goes back to that control, else on as `keep_focus` does.
export function give_back_focus(control, ...candidates) {
  if (focus_held()) return;
  if (control instanceof Element && control !== document.body) focus_first(control, candidates, page_landing());
  else keep_focus(...candidates);
}

// The first control after `element` in `container`, in the order Tab takes.
export function next_control(element, container) {
  const following = (node) => (element.compareDocumentPosition(node) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
  return [...container.querySelectorAll("button, input, select, textarea, a[href], [tabindex]")]
    .find((node) => following(node) && !element.contains(node) && can_focus(node)) ?? null;
}

// Where a modal dialog hands the focus back when it closes: the browser returns it to
// the opener; when the opener is gone (a menu item that closed), to the page's landing.
function watch_dialog_focus(dialog) {
  dialog.addEventListener("close", () => {
    // After the browser's own return of the focus, which comes with the close.
    setTimeout(() => keep_focus(), 0);
  });
}

// The consent question is one step of the recording start, which places the focus itself
// once it knows whether a recording runs.
const FLOW_DIALOGS = new Set(["recording-consent-dialog"]);

export function wire_focus() {
  document.addEventListener("focusin", (event) => {
    if (event.target instanceof Element) lastFocused = event.target;
  });
  for (const dialog of document.querySelectorAll("dialog")) {
    if (!FLOW_DIALOGS.has(dialog.id)) watch_dialog_focus(dialog);
  }
}
