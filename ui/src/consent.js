// The consent reminder before each recording: a modal question until the user ticks
// "don't show again". Asked by every start of a recording, whoever starts it.

import { $ } from "./dom.js";
import { PREF_KEYS, read_pref, write_pref } from "./prefs.js";

let consentQuestion = null; // the pending answer while the dialog is open

// True when the recording may start.
export function ask_recording_consent() {
  if (read_pref(PREF_KEYS.consentReminder) === "dismissed") return Promise.resolve(true);
  if (consentQuestion) return consentQuestion;
  const dialog = $("recording-consent-dialog");
  const box = $("recording-consent-dismiss");
  box.checked = false;
  dialog.returnValue = "";
  consentQuestion = new Promise((resolve) => {
    dialog.addEventListener("close", () => {
      const yes = dialog.returnValue === "confirm";
      if (yes && box.checked) write_pref(PREF_KEYS.consentReminder, "dismissed");
      consentQuestion = null;
      resolve(yes);
    }, { once: true });
  });
  dialog.showModal();
  return consentQuestion;
}
