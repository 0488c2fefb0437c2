// The speech model in the page: loading the model list and the settings, the model's
// state in every place that shows it (Home's setup card and model name, the Settings
// transcription panel with its model cards, the setup dialog, the sidebar), a download
// with progress and cancel, the six sentences of a failed download, making a downloaded
// model the current one, and the model information dialog.
//
// A download lives from `download_model_flow` until "download_model" answers; the
// "model-download-progress" events fill `modelProgress` meanwhile. Only one
// download at a time is started from the page; it survives page changes and dialogs.

import { invoke } from "/assets/bridge.js";
import { keep_settings } from "./core_settings.js";
import { emit } from "./events.js";
import { $, el, replace_children, set_text, show } from "./dom.js";
import { apply_theme, show_toast } from "./frame.js";
import { error_text } from "./frame_rules.js";
import { render_meeting_stage } from "./meetings.js";
import { speech_models, ui } from "./state.js";
import {
  download_error_text, download_offer, download_percent, home_model_name, model_cards, model_info_entries, model_place_view,
  sidebar_model_line,
} from "./model_view.js";

// The places that show the model's state: status text, download button, progress, cancel.
const PLACES = ["home", "settings", "onboarding"].map((place) => ({
  place,
  text: place === "home" ? "home-model-state" : `${place}-model-copy`,
  button: `${place}-download-model-button`,
  progress: `${place}-model-progress`,
  cancel: `${place}-cancel-model-button`,
}));

// ---- loading

export async function load_models_and_settings() {
  const [models, settings, calendar, outlook] = await Promise.allSettled([
    invoke("list_models"),
    invoke("get_settings"),
    invoke("get_calendar_integration_status"),
    invoke("get_outlook_calendar_status"),
  ]);
  if (models.status === "fulfilled") ui.models = Array.isArray(models.value) ? models.value : [];
  if (calendar.status === "fulfilled") ui.calendarIntegration = calendar.value;
  ui.outlookCalendar = outlook.status === "fulfilled" ? outlook.value : { error: error_text(outlook.reason) };
  if (settings.status === "fulfilled") {
    ui.currentModel = settings.value?.model ?? null;
    keep_settings(settings.value);
  }

  if (ui.settings) apply_theme(ui.settings.theme);
  render_model_status();
  render_meeting_stage();

  const failed = [models, settings, calendar].find((result) => result.status === "rejected");
  if (failed) set_text($("home-model-state"), `Models unavailable: ${error_text(failed.reason)}`);
}

// ---- status

function status_state() {
  const busy = ui.downloadingModel !== null && ui.downloadingModel !== undefined;
  return {
    first: speech_models()[0] ?? null,
    offer: download_offer(speech_models()),
    downloading: busy ? ui.models.find((model) => model.id === ui.downloadingModel) ?? null : null,
    busy,
    cancelling: ui.modelCancelling,
    progress: ui.modelProgress,
    error: ui.modelDownloadError,
  };
}

// A progress element is either the bar itself or a track holding it.
function fill_progress(element, width) {
  const bar = element.querySelector(".progress-bar") ?? element;
  bar.style.width = `${width}%`;
}

function render_place(place, view) {
  set_text($(place.text), view.text);
  const button = $(place.button);
  show(button, !view.buttonHidden);
  button.disabled = view.buttonDisabled;
  set_text(button, view.buttonLabel);
  const progress = $(place.progress);
  show(progress, view.progressShown);
  fill_progress(progress, view.progressWidth);
  const cancel = $(place.cancel);
  show(cancel, view.cancelShown);
  cancel.disabled = view.cancelDisabled;
}

function render_model_cards() {
  const host = $("settings-model-options");
  const locked = ui.downloadingModel !== null || ui.recording || ui.processing;
  const cards = model_cards(speech_models(), ui.currentModel, locked);
  replace_children(host, cards.map((card) => el("div", { class: card.inUse ? "model-card in-use" : "model-card", "data-model": card.id }, [
    el("div", { class: "model-card-head" }, [
      el("strong", { text: card.title }),
      card.inUse ? el("span", { class: "model-card-tag", text: "In use" }) : null,
    ]),
    el("p", { class: "model-card-summary", text: card.summary }),
    el("dl", { class: "model-facts" }, card.facts.flatMap(([term, value]) => [
      el("dt", { text: term }), el("dd", { class: term === "To start" ? "wide" : null, text: value }),
    ])),
    card.button ? el("button", {
      type: "button", class: `button small ${card.button.primary ? "primary" : "secondary"}`,
      "data-model-id": card.id, disabled: card.button.disabled, text: card.button.label,
    }) : null,
  ])));
}

// Draws the model's state here and tells the other places that show it ("models-changed").
function render_model_status() {
  const state = status_state();
  const view = model_place_view(state);
  for (const place of PLACES) render_place(place, view);

  show($("settings-transcription-model"), !(view.ready && !state.busy && !state.error));

  // The setup dialog offers its own button only to try again after a failure.
  show($("onboarding-download-model-button"), Boolean(state.error) && !state.busy);
  set_text($("onboarding-download-text"), view.text);
  fill_progress($("onboarding-download-bar"), download_percent(state.progress) ?? 2);

  render_model_cards();
  set_text($("home-model-name"), home_model_name(state.first));
  set_text($("sidebar-model-line"), sidebar_model_line(view.ready, state.busy));
  $("sidebar-model-dot").classList.toggle("pending", !view.ready);

  emit("models-changed");
}

// "model-download-progress": the running download's bytes.
export function on_model_download_progress(payload) {
  if (!payload || payload.id !== ui.downloadingModel) return;
  ui.modelProgress = { downloaded: payload.downloaded, total: payload.total };
  render_model_status();
}

// ---- download, cancel, selection

// Without an id (Home, Settings' status, "Try again"): the model this build can download.
export async function download_model_flow(id = null) {
  const entry = ui.models.find((model) => model.id === id) ?? download_offer(speech_models());
  if (!entry || ui.downloadingModel !== null) return;
  if (entry.downloaded) {
    await select_model(entry);
    return;
  }
  ui.downloadingModel = entry.id;
  ui.modelDownloadError = "";
  ui.modelProgress = null;
  render_model_status();
  try {
    await invoke("download_model", { id: entry.id });
    await load_models_and_settings();
    const fresh = ui.models.find((model) => model.id === entry.id);
    if (fresh) await select_model(fresh);
  } catch (error) {
    ui.modelDownloadError = download_error_text(error_text(error));
  } finally {
    ui.downloadingModel = null;
    ui.modelCancelling = false;
    render_model_status();
  }
}

// For the setup dialog: starts the download of a model without waiting for it.
export function start_model_download(id) {
  download_model_flow(id).catch(() => {});
}

export async function cancel_model_download_flow() {
  if (ui.downloadingModel === null || ui.modelCancelling) return;
  ui.modelCancelling = true;
  render_model_status();
  try {
    await invoke("cancel_model_download", { id: ui.downloadingModel });
  } catch (error) {
    ui.modelCancelling = false;
    show_toast(`Could not cancel: ${error_text(error)}`, "error");
    render_model_status();
  }
}

export async function select_model(entry) {
  if (!entry?.downloaded) return false;
  if (entry.id === ui.currentModel) return true;
  set_text($("home-model-state"), "Loading model…");
  try {
    await invoke("set_model", { model: entry.id, engineType: entry.engine_type });
  } catch (error) {
    show_toast(`Could not load model: ${error_text(error)}`, "error");
    render_model_status();
    return false;
  }
  ui.currentModel = entry.id;
  if (ui.settings) keep_settings({ ...ui.settings, model: entry.id });
  render_model_status();
  show_toast(`${entry.name} is ready.`);
  return true;
}

// ---- model information

export function open_model_info() {
  const entries = model_info_entries(speech_models(), ui.currentModel);
  replace_children($("model-info-list"), entries.map((entry) => el("li", {
    class: entry.current ? "model-info-entry current" : "model-info-entry",
  }, [
    el("div", { class: "model-info-head" }, [
      el("strong", { text: entry.title }),
      el("span", { class: "model-info-state", text: entry.state }),
    ]),
    entry.rows.length > 0 ? el("dl", { class: "model-facts" }, entry.rows.flatMap(([term, value]) => [
      el("dt", { text: term }), el("dd", { text: value }),
    ])) : null,
  ])));
  const dialog = $("model-info-dialog");
  if (!dialog.open) dialog.showModal();
}

// ---- wiring

export function wire_handlers() {
  for (const place of PLACES) {
    const id = () => (place.place === "onboarding" ? ui.onboardingModelId ?? null : null);
    $(place.button).addEventListener("click", () => download_model_flow(id()));
    $(place.cancel).addEventListener("click", () => cancel_model_download_flow());
  }
  for (const id of ["home-model-info-button", "settings-model-info-button"]) {
    $(id).addEventListener("click", (event) => {
      event.preventDefault();
      open_model_info();
    });
  }
  $("close-model-info-dialog").addEventListener("click", () => $("model-info-dialog").close());
  // The Settings model cards are rebuilt on every render; one listener on their host.
  document.addEventListener("click", (event) => {
    const button = event.target.closest?.("#settings-model-options [data-model-id]");
    if (button && !button.disabled) download_model_flow(button.dataset.modelId);
  });
}
