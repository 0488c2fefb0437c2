// First-run setup and audio readiness: the three-step setup dialog (quality, audio,
// a test recording), the audio check with its help section (shown in the setup dialog or
// in the audio help dialog) and the Home setup card with its counter.

import { invoke } from "/assets/bridge.js";
import { $, el, focus_heading, maybe, replace_children, set_text, show } from "./dom.js";
import { show_toast } from "./frame.js";
import { on } from "./events.js";
import { error_text } from "./frame_rules.js";
import {
  STEPS, auto_open_step, default_onboarding_model, first_unmet_step as unmet_step,
  microphone_readiness, onboarding_view, permissions_from_reply, quality_order, quality_state, quality_tag,
  recheck_feedback, setup_card_view, step_index,
} from "./onboarding_rules.js";
import { MEDIUM_MODEL_ID, START_CONDITION, download_blocked, model_facts, size_text } from "./model_view.js";
import { PREF_KEYS, onboarding_complete, read_pref, write_pref } from "./prefs.js";
import { stop_mic_tests } from "./microphones.js";
import { download_model_flow, select_model } from "./model.js";
import { watch_scroll_cue } from "./scroll_cue.js";
import { first_model_downloaded, speech_models, ui } from "./state.js";

let qualityCardsKey = ""; // what the quality cards show now, so renders keep focus
let rechecking = false;
let openingPane = false;

const microphone = () => ui.permissions?.microphone ?? "unknown";
const downloading = () => ui.downloadingModel != null;

// ---- permissions

export async function check_permissions_flow({ openIfNeeded = true } = {}) {
  let reply = null;
  try {
    reply = await invoke("check_permissions");
  } catch {
    // Counts as an unverified microphone.
  }
  ui.permissions = permissions_from_reply(reply);
  const readiness = microphone_readiness(microphone());
  set_text($("microphone-readiness-state"), readiness.state);
  set_text($("microphone-readiness-copy"), readiness.copy);
  const row = $("microphone-readiness");
  row.classList.toggle("needs-attention", readiness.needsAttention);
  row.classList.toggle("needs-check", readiness.needsCheck);
  render_setup_card();
  render_onboarding();
  if (!openIfNeeded) return;
  const step = auto_open_step({
    complete: onboarding_complete(), seen: read_pref(PREF_KEYS.setupSeen) === "true", microphone: microphone(),
  });
  if (step) await open_onboarding(step);
}

export async function recheck_permissions() {
  if (rechecking) return;
  rechecking = true;
  const button = $("recheck-permissions-button");
  button.disabled = true;
  set_text($("permission-check-feedback"), "Checking microphone access…");
  try {
    await check_permissions_flow({ openIfNeeded: false });
    set_text($("permission-check-feedback"), recheck_feedback(microphone()));
  } finally {
    button.disabled = false;
    rechecking = false;
  }
}

export async function open_privacy_pane(pane) {
  if (openingPane) return;
  openingPane = true;
  try {
    await invoke("open_privacy_settings", { pane });
    set_text($("permission-check-feedback"), "Return to Tovalmie after changing devices, then choose Check again.");
  } catch (error) {
    set_text($("permission-check-feedback"),
      `Settings could not open. Follow the steps above to open it manually. ${error_text(error)}`);
    show_toast("Could not open sound settings. Open your system settings manually.", "error");
  } finally {
    openingPane = false;
  }
}

// ---- the audio help dialog (the help section moves between two hosts)

export function open_audio_help() {
  const dialog = $("audio-permissions-dialog");
  if (dialog.open) return;
  stop_mic_tests();
  const setup = $("onboarding-dialog");
  if (setup.open) setup.close();
  $("audio-permissions-host").append($("audio-permission-help"));
  dialog.showModal();
  recheck_permissions();
}

export function return_audio_help() {
  const dialog = $("audio-permissions-dialog");
  if (dialog.open) dialog.close();
  const help = $("audio-permission-help");
  if (help.parentElement?.id !== "onboarding-permission-host") $("onboarding-permission-host").append(help);
}

// ---- the setup dialog

const any_model_downloaded = () => speech_models().some((model) => model.downloaded);

export function first_unmet_step() {
  return unmet_step({ anyModelDownloaded: any_model_downloaded(), downloading: downloading(), microphone: microphone() });
}

// Without a step: the first one not yet met.
export async function open_onboarding(step = null) {
  return_audio_help();
  stop_mic_tests();
  ui.onboardingStep = step_index(step ?? first_unmet_step());
  ui.onboardingMaxStep = ui.onboardingStep;
  ui.onboardingModelId = null;
  const dialog = $("onboarding-dialog");
  if (!dialog.open) dialog.showModal();
  render_quality_cards();
  render_onboarding();
  focus_step_heading();
}

function focus_step_heading() {
  focus_heading($(STEPS[ui.onboardingStep].section).querySelector(".setup-heading"));
}

export function go_to_step(index) {
  ui.onboardingStep = step_index(index);
  ui.onboardingMaxStep = Math.max(ui.onboardingMaxStep, ui.onboardingStep);
  render_onboarding();
  focus_step_heading();
}

function quality_models() {
  return quality_order(speech_models());
}

function chosen_model() {
  const models = quality_models();
  return models.find((model) => model.id === ui.onboardingModelId) ?? speech_models()[0] ?? null;
}

export function render_quality_cards() {
  const models = quality_models();
  ui.onboardingModelId = default_onboarding_model(models, ui.onboardingModelId, ui.currentModel);
  const cards = models.map((model) => {
    const facts = { ...(model_facts(model.id) ?? { qualityLabel: model.name ?? model.id, summary: "", ram: "" }),
      tag: quality_tag(model) };
    const medium = model.id === MEDIUM_MODEL_ID;
    return {
      id: model.id, radio: `onboarding-model-${medium ? "medium" : "high"}`, facts,
      state: quality_state(model, { downloadingId: ui.downloadingModel, currentId: ui.currentModel, size_text }),
      ready: model.downloaded === true,
      blocked: download_blocked(model),
    };
  });
  const key = JSON.stringify([cards, ui.onboardingModelId, downloading()]);
  if (key === qualityCardsKey) return;
  qualityCardsKey = key;
  const focusedId = document.activeElement?.name === "onboarding-model" ? document.activeElement.id : null;
  replace_children($("onboarding-model-options"), cards.map((card) => {
    const radio = el("input", {
      type: "radio", id: card.radio, name: "onboarding-model", value: card.id,
      checked: card.id === ui.onboardingModelId, disabled: downloading() || card.blocked,
    });
    return el("label", { class: card.id === ui.onboardingModelId ? "quality-card selected" : "quality-card", for: card.radio }, [
      radio,
      el("span", { class: "quality-card-head" }, [
        el("strong", { text: card.facts.qualityLabel }),
        card.facts.tag ? el("span", { class: "quality-tag", text: card.facts.tag }) : null,
      ]),
      el("span", { class: "quality-summary", text: card.facts.summary }),
      el("span", { class: "quality-facts" }, [
        el("span", { class: "quality-fact" }, [el("span", { class: "fact-name", text: "RAM while transcribing" }),
          el("span", { class: "fact-value", text: card.facts.ram })]),
        el("span", { class: "quality-fact long" }, [el("span", { class: "fact-name", text: "To start" }),
          el("span", { class: "fact-value", text: START_CONDITION })]),
      ]),
      el("span", { class: card.ready ? "quality-state ready" : "quality-state", text: card.state }),
    ]);
  }));
  if (focusedId) maybe(focusedId)?.focus();
}

export function render_onboarding() {
  const dialog = $("onboarding-dialog");
  const step = ui.onboardingStep;
  dialog.dataset.step = String(step);
  const view = onboarding_view({
    step, maxStep: ui.onboardingMaxStep, modelReady: first_model_downloaded(), microphone: microphone(),
    chosen: chosen_model(), currentId: ui.currentModel, downloading: downloading(),
    failed: Boolean(ui.modelDownloadError), recording: ui.recording, processing: ui.processing,
  });
  for (const [index, entry] of STEPS.entries()) {
    show($(entry.section), index === step);
    const item = $(`onboarding-step-${index}`);
    item.classList.toggle("current", view.items[index].current);
    item.classList.toggle("done", view.items[index].done);
    const button = item.querySelector("button");
    button.disabled = view.items[index].disabled;
    button.setAttribute("aria-current", view.items[index].ariaCurrent);
  }
  set_text($("onboarding-step-label"), view.label);
  show($("onboarding-back-button"), !view.backHidden);
  show($("onboarding-download-status"), !view.downloadBoxHidden);
  set_text($("finish-onboarding-button"), view.continueLabel);
  set_text($("onboarding-next-reason"), view.reason);
  show($("onboarding-next-reason"), view.reason !== "");
  $("onboarding-test-button").disabled = view.testDisabled;
  show($("onboarding-model-copy"), downloading() || Boolean(ui.modelDownloadError));
}

export async function onboarding_continue() {
  const id = STEPS[ui.onboardingStep].id;
  if (id === "model") {
    const model = chosen_model();
    if (model && !downloading()) {
      if (!model.downloaded) {
        if (!download_blocked(model)) download_model_flow(model.id).catch(() => {});
      } else if (model.id !== ui.currentModel && !(await select_model(model))) {
        render_onboarding();
        return;
      }
    }
  }
  if (id === "test") {
    complete_onboarding();
    return;
  }
  go_to_step(ui.onboardingStep + 1);
  render_quality_cards();
}

export function complete_onboarding() {
  write_pref(PREF_KEYS.onboarding, "complete");
  const dialog = $("onboarding-dialog");
  if (dialog.open) dialog.close();
}

// ---- the Home setup card

export function render_setup_card() {
  const view = setup_card_view({
    microphone: microphone(),
    systemAudio: ui.permissions?.system_audio ?? "requested_when_recording",
    micConfirmed: read_pref(PREF_KEYS.micConfirmed) === "true",
    systemConfirmed: read_pref(PREF_KEYS.systemAudioConfirmed) === "true",
    modelReady: first_model_downloaded(),
    downloading: downloading(),
  });
  const mic = $("setup-mic");
  mic.classList.toggle("done", view.mic);
  mic.classList.toggle("needs-attention", view.blocked);
  $("setup-system").classList.toggle("done", view.system);
  const model = $("setup-model");
  model.classList.toggle("done", view.model);
  model.classList.toggle("working", view.working);
  set_text($("setup-mic-copy"), view.micCopy);
  set_text($("setup-system-copy"), view.systemCopy);
  set_text($("setup-count"), view.count);
  $("setup-progress-bar").style.width = `${view.percent}%`;
  set_text($("setup-title"), view.title);
}


// ---- wiring

export function wire_handlers() {
  // A short window cuts the quality cards or the device rows: the step's scrollbar and fade say so.
  for (const section of document.querySelectorAll("#onboarding-dialog .setup-section")) watch_scroll_cue(section);
  on("source-confirmed", () => render_setup_card());
  on("models-changed", () => {
    render_quality_cards();
    render_setup_card();
    render_onboarding();
  });
  on("window-resumed", () => {
    if ($("onboarding-dialog").open || $("audio-permissions-dialog").open) recheck_permissions();
  });
  $("open-setup-button").addEventListener("click", () => open_onboarding());
  $("onboarding-steps").addEventListener("click", (event) => {
    const button = event.target.closest("[data-onboarding-step]");
    if (button && !button.disabled) go_to_step(Number(button.dataset.onboardingStep));
  });
  $("onboarding-back-button").addEventListener("click", () => go_to_step(ui.onboardingStep - 1));
  $("finish-onboarding-button").addEventListener("click", () => onboarding_continue());
  $("skip-onboarding-button").addEventListener("click", () => $("onboarding-dialog").close());
  $("onboarding-dialog").addEventListener("close", () => write_pref(PREF_KEYS.setupSeen, "true"));
  $("onboarding-model-options").addEventListener("change", (event) => {
    if (event.target.name !== "onboarding-model") return;
    ui.onboardingModelId = event.target.value;
    render_quality_cards();
    render_onboarding();
  });
  $("recheck-permissions-button").addEventListener("click", () => recheck_permissions());
  $("audio-permission-help").addEventListener("click", (event) => {
    const button = event.target.closest("[data-privacy-pane]");
    if (button) open_privacy_pane(button.dataset.privacyPane);
  });
  $("close-audio-permissions-button").addEventListener("click", () => $("audio-permissions-dialog").close());
  $("audio-permissions-dialog").addEventListener("close", () => return_audio_help());
}
