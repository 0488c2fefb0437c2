// The page's view preferences in the web view's local storage: one read and one write
// function, values always text. Storage that is unavailable or full costs only the
// preference, never the page.

// Every key the page stores, and the earlier product's onboarding key it only reads.
export const PREF_KEYS = {
  theme: "tovalmie-theme",
  consentReminder: "tovalmie-recording-consent-reminder-v1",
  onboarding: "tovalmie-onboarding-v1",
  legacyOnboarding: "brenquist-onboarding-v1",
  setupSeen: "tovalmie-setup-seen",
  micConfirmed: "tovalmie-mic-confirmed",
  systemAudioConfirmed: "tovalmie-system-audio-confirmed",
  speakerRoster: "tovalmie-speaker-roster-open",
  checkDismissedPrefix: "tovalmie-check-dismissed:",
  firstCheckMeeting: "tovalmie-first-check-meeting",
  firstCheckReviewed: "tovalmie-first-check-reviewed",
};

export function read_pref(key, fallback = null) {
  try {
    return globalThis.localStorage?.getItem(key) ?? fallback;
  } catch {
    return fallback;
  }
}

export function write_pref(key, value) {
  try {
    globalThis.localStorage?.setItem(key, String(value));
  } catch {
    // Private mode or a full store: the preference lasts for this page only.
  }
}

// Onboarding counts as done when either this product or the earlier one finished it.
export const onboarding_complete = () =>
  read_pref(PREF_KEYS.onboarding) === "complete" || read_pref(PREF_KEYS.legacyOnboarding) === "complete";
