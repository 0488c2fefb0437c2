// The rules of first-run setup, audio readiness and the Home setup card. Linux has no
// per-program microphone consent: "check_permissions" tells whether the sound server
// lists an input device, and the texts speak of devices and the desktop's Sound
// settings. Pure, for `node --test`.

export const STEPS = [
  { id: "model", section: "onboarding-model", label: "Transcription quality" },
  { id: "audio", section: "onboarding-setup", label: "Audio access" },
  { id: "test", section: "onboarding-test", label: "Try it" },
];

import {
  MEDIUM_MODEL_ID as MEDIUM_MODEL, QUALITY_MODEL_ID as HIGH_MODEL, blocked_text, download_blocked,
} from "./model_view.js";

export function step_index(step) {
  if (typeof step === "number" && Number.isFinite(step)) return Math.min(STEPS.length - 1, Math.max(0, Math.trunc(step)));
  const index = STEPS.findIndex((entry) => entry.id === step);
  return index < 0 ? 0 : index;
}

const FALLBACK_PERMISSIONS = { microphone: "unknown", system_audio: "requested_when_recording" };

// The reply of "check_permissions", or what a failed check counts as.
export function permissions_from_reply(reply) {
  if (!reply || typeof reply !== "object") return { ...FALLBACK_PERMISSIONS };
  return {
    ...reply,
    microphone: typeof reply.microphone === "string" ? reply.microphone : "unknown",
    system_audio: typeof reply.system_audio === "string" ? reply.system_audio : "requested_when_recording",
  };
}

export const mic_blocked = (microphone) => microphone === "denied" || microphone === "restricted";

export function first_unmet_step({ anyModelDownloaded, downloading, microphone }) {
  if (!anyModelDownloaded && !downloading) return "model";
  if (mic_blocked(microphone) || microphone === "not_determined") return "audio";
  return "test";
}

export function microphone_readiness(microphone) {
  const allowed = microphone === "granted";
  const blocked = mic_blocked(microphone);
  let state = "On first use";
  let copy = "Checked again when a recording begins.";
  if (allowed) {
    state = "Allowed";
    copy = "The sound server lists your microphone.";
  } else if (blocked) {
    state = "Blocked";
    copy = "Allow microphone access in your system settings.";
  } else if (microphone === "unknown") {
    state = "Not verified";
    copy = "Could not reach the sound server. Check your input device in Sound settings.";
  }
  return { state, copy, needsAttention: blocked, needsCheck: !allowed };
}

const RECHECK_FEEDBACK = {
  granted: "The sound server lists your microphone. Check meeting audio with a short recording; a listed device "
    + "does not confirm sound is reaching the app.",
  denied: "Microphone access is still blocked. Allow it in your system settings, then check again.",
  restricted: "Microphone access is restricted on this computer. Ask your device administrator to allow it.",
  not_determined: "No microphone has been checked yet. Use Mic check in Settings or start a short recording.",
};
export const recheck_feedback = (microphone) => RECHECK_FEEDBACK[microphone]
  ?? "The sound server could not be reached or lists no microphone. Check your input device in Sound settings and try a short recording.";

// Whether setup opens by itself at start-up, and at which step.
export function auto_open_step({ complete, seen, microphone }) {
  if (mic_blocked(microphone)) return "audio";
  if (!complete && !seen) return "model";
  return null;
}

export function setup_card_view({ microphone, systemAudio, micConfirmed, systemConfirmed, modelReady, downloading }) {
  const blocked = mic_blocked(microphone);
  const mic = !blocked && micConfirmed;
  const system = systemAudio === "granted" || systemConfirmed;
  const done = [mic, system, modelReady].filter(Boolean).length;
  let micCopy = "Say a few words so Tovalmie can confirm it hears you.";
  if (blocked) micCopy = "Microphone access is blocked. Allow it in your system settings, then test again.";
  else if (mic) micCopy = "Tovalmie heard you. Test again after changing microphones.";
  return {
    mic, system, model: modelReady, blocked, working: downloading,
    micCopy,
    systemCopy: system
      ? "Speaker or headset. Checked again each time you record."
      : "Speaker or headset. Recorded from your output device each time you record.",
    count: `${done} of 3`,
    percent: Math.round((done * 100) / 3),
    title: done === 3 ? "Ready to record" : "Finish setup",
  };
}

// The quality cards: Medium first, High second.
export function quality_order(models) {
  const rank = (model) => (model.id === MEDIUM_MODEL ? 0 : model.id === HIGH_MODEL ? 1 : 2);
  return [...models].sort((a, b) => rank(a) - rank(b));
}

// The model the first step offers when the chosen one is not listed; never one this build
// cannot download while another can be had.
export function default_onboarding_model(models, chosenId, currentId) {
  if (models.some((model) => model.id === chosenId && !download_blocked(model))) return chosenId;
  const current = models.find((model) => model.id === currentId && model.downloaded);
  if (current) return current.id;
  const open = models.filter((model) => !download_blocked(model));
  return (open.find((model) => model.downloaded) ?? open.find((model) => model.id === MEDIUM_MODEL)
    ?? open[0] ?? models[0])?.id ?? null;
}

// The tag beside a card's quality label; none on a model this build cannot download.
export const quality_tag = (model) => (download_blocked(model) ? "" : QUALITY_TAGS[model.id] ?? "");

export function quality_state(model, { downloadingId, currentId, size_text }) {
  if (model.id === downloadingId) return "Downloading…";
  if (model.downloaded) return model.id === currentId ? "On this device · in use" : "On this device";
  if (download_blocked(model)) return blocked_text(model);
  const size = size_text(model.size_bytes);
  return size ? `${size} download` : "Download required";
}

// Everything the setup dialog shows for step `step`.
export function onboarding_view({ step, maxStep, modelReady, microphone, chosen, currentId, downloading, failed,
  recording, processing }) {
  const done = [modelReady, microphone === "granted", false];
  const items = STEPS.map((_, index) => ({
    current: index === step,
    done: done[index] && index !== step,
    disabled: index > maxStep,
    ariaCurrent: index === step ? "step" : "false",
  }));
  const id = STEPS[step].id;
  let continueLabel = "Continue";
  if (id === "test") continueLabel = "Finish without a test";
  else if (id === "model" && chosen && !chosen.downloaded && !downloading && !download_blocked(chosen)) {
    continueLabel = "Download and continue";
  }
  else if (id === "model" && chosen?.downloaded && chosen.id !== currentId) continueLabel = "Use this quality and continue";
  let reason = "";
  if (id === "model" && downloading) reason = "The download keeps running while you finish the other steps.";
  else if (id === "model" && chosen && !chosen.downloaded && !download_blocked(chosen)) reason = "The download runs in the background while you finish the other steps.";
  else if (id === "test" && processing) {
    reason = "Finishing the previous transcript. Close setup and view its progress to wait or cancel before your test recording.";
  } else if (id === "test" && recording) reason = "A recording is already running. Close setup to return to it.";
  return {
    items,
    label: `Step ${step + 1} of ${STEPS.length} · ${STEPS[step].label}`,
    section: STEPS[step].section,
    backHidden: step === 0,
    downloadBoxHidden: id === "model" || !(downloading || failed),
    continueLabel,
    reason,
    testDisabled: recording || processing,
  };
}

// The tag beside each model's quality label on the cards.
export const QUALITY_TAGS = { [MEDIUM_MODEL]: "Recommended", [HIGH_MODEL]: "Best for accents" };
