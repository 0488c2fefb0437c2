// The Settings page: its six panels and their navigation, and what each control changes,
// the three silent-mode switches among them. The microphone list and the mic check are
// microphones.js's.
//
// Every control renders from `ui.settings`; a change goes to the core first and its reply
// becomes the new record, so a failed change leaves the control showing what is stored.

import { invoke, notificationPermission } from "/assets/bridge.js";
import { ensure_settings, update_settings } from "./core_settings.js";
import { $, set_text, show } from "./dom.js";
import { on as on_page_event } from "./events.js";
import { ask_confirm, report_ui_diagnostic, save_theme, show_page, show_toast } from "./frame.js";
import { THEME_CHOICES, error_text } from "./frame_rules.js";
import { refresh_meetings } from "./meetings.js";
import { refresh_microphones } from "./microphones.js";
import { open_prompts_dialog } from "./prompts_dialog.js";
import { open_audio_help, return_audio_help } from "./onboarding.js";
import { PREF_KEYS, read_pref, write_pref } from "./prefs.js";
import { enabled_quick_actions, prompt_catalogue } from "./prompts.js";
import {
  UPDATE_RESET_MS, app_presence_text, app_presence_toast, consent_reminder_on, launch_login_failure_text,
  prompts_summary_text, recording_folder_view, removed_audio_text, resolve_panel,
  retention_change, retention_choice, retention_copy, retention_option, storage_usage_text, theme_of,
  update_check_view, update_failure_text, update_failure_view,
} from "./settings_rules.js";
import { render_shortcuts } from "./shortcuts.js";
import { ui } from "./state.js";

const SILENT_SWITCHES = ["home-silent-toggle", "console-silent-toggle", "settings-silent-toggle"];

// ---- module state (outside UiState)

let releaseLink = null;        // set by an update check that found a newer version
let updateResetTimer = null;
let trayShown = null;          // whether a system tray shows Tovalmie; null while not known

// ---- opening and panels

export async function open_settings(panel = "recording") {
  return_audio_help();
  refresh_microphones().catch(() => {});
  const setup = $("onboarding-dialog");
  if (setup.open) setup.close();
  select_settings_panel(panel);
  render_prompts_summary();
  render_recording_folder();
  render_consent_switch();
  show_page("settings");
  // A record loaded now redraws what shows it ("settings-changed").
  try {
    await ensure_settings();
  } catch (error) {
    show_toast(`Could not load settings: ${error_text(error)}`, "error");
  }
  render_integrations();
  await Promise.all([render_general_settings(), render_storage_usage()]);
  render_audio_retention();
}

const panel_keys = () => [...document.querySelectorAll("[data-settings-content]")].map((block) => block.dataset.settingsContent);

export function select_settings_panel(panel, kind = "settings_selected") {
  const chosen = resolve_panel(panel, kind, panel_keys());
  ui.settingsPanel = chosen.panel;
  for (const button of document.querySelectorAll("[data-settings-panel]")) {
    const active = button.dataset.settingsPanel === chosen.panel;
    button.classList.toggle("active", active);
    if (active) button.setAttribute("aria-current", "true");
    else button.removeAttribute("aria-current");
  }
  for (const block of document.querySelectorAll("[data-settings-content]")) {
    show(block, block.dataset.settingsContent === chosen.panel);
  }
  report_ui_diagnostic(chosen.kind);
}

// The calendar features are absent from this build: the Integrations panel, its button
// and Home's events card show only when a status says the feature is there.
export function render_integrations() {
  const available = [ui.calendarIntegration, ui.outlookCalendar].some((s) => s?.compiled === true && s?.supported === true);
  for (const id of ["settings-integrations-nav", "upcoming-events-card"]) {
    show($(id), available);
  }
  const block = document.querySelector("[data-settings-content='integrations']");
  if (!available && block) {
    show(block, false);
    if (ui.settingsPanel === "integrations") select_settings_panel("recording");
  }
}

// ---- silent mode

export function render_silent_switches() {
  for (const id of SILENT_SWITCHES) {
    $(id).checked = ui.settings?.silent_mode_enabled === true;
  }
}

export async function set_silent_mode(on) {
  if (ui.settings) {
    try {
      await update_settings({ silent_mode_enabled: on });
      show_toast(on ? "Silent mode on. Notifications are paused until you turn it off." : "Silent mode off. Notifications are back.");
    } catch (error) {
      show_toast(`Could not update silent mode: ${error_text(error)}`, "error");
    }
  }
  render_silent_switches();
}

// ---- consent reminder

export function render_consent_switch() {
  $("settings-consent-toggle").checked = consent_reminder_on(read_pref(PREF_KEYS.consentReminder));
}

function set_consent_reminder(on) {
  write_pref(PREF_KEYS.consentReminder, on ? "shown" : "dismissed");
  render_consent_switch();
  show_toast(on ? "The consent reminder shows before each recording." : "The consent reminder is off.");
}

// ---- storage

export function render_recording_folder() {
  const view = recording_folder_view(ui.settings);
  const text = $("settings-recording-location");
  set_text(text, view.text);
  text.title = view.title;
  show($("reset-recording-location-button"), view.reset);
}

export async function choose_recording_folder() {
  let folder;
  try {
    folder = await invoke("shell_open_dialog", {
      directory: true, title: "Choose where Tovalmie stores new recordings", extensions: null,
    });
  } catch (error) {
    show_toast(`Could not use that folder: ${error_text(error)}`, "error");
    return;
  }
  if (!folder) return;
  try {
    await update_settings({ recording_directory: folder });
    show_toast("New recordings will be stored in the selected folder.");
  } catch (error) {
    show_toast(`Could not use that folder: ${error_text(error)}`, "error");
  }
}

export async function reset_recording_folder() {
  try {
    await update_settings({ recording_directory: null });
    show_toast("New recordings will use the default app data folder.");
  } catch (error) {
    show_toast(`Could not reset the recording folder: ${error_text(error)}`, "error");
  }
}

async function reveal_recording_folder() {
  try {
    await invoke("open_recording_folder");
  } catch (error) {
    show_toast(error_text(error), "error");
  }
}

let usageRequest = 0;

export async function render_storage_usage() {
  usageRequest += 1;
  const request = usageRequest;
  const text = $("settings-storage-usage");
  set_text(text, "Calculating…");
  let shown;
  try {
    shown = storage_usage_text(await invoke("get_meetings_storage_usage"));
  } catch {
    shown = "Unavailable";
  }
  // Only the newest count is shown.
  if (request === usageRequest) set_text(text, shown);
}

export function render_audio_retention() {
  const choice = retention_option(ui.settings);
  $("settings-audio-retention-select").value = choice;
  set_text($("audio-retention-copy"), retention_copy(retention_choice(ui.settings)));
}

// One change at a time: the list stays disabled until the core has answered, so the next
// choice is judged against the saved one.
export async function set_audio_retention(value) {
  const list = $("settings-audio-retention-select");
  list.disabled = true;
  try {
    await change_audio_retention(value);
  } finally {
    list.disabled = false;
    render_audio_retention();
  }
}

async function change_audio_retention(value) {
  try {
    await ensure_settings();
  } catch (error) {
    show_toast(`Could not update audio storage: ${error_text(error)}`, "error");
    return;
  }
  const change = retention_change(ui.settings, value);
  if (change.question && !(await ask_confirm(change.question))) return;
  try {
    await update_settings(change.updates);
    const removed = Number(await invoke("apply_audio_retention")) || 0;
    if (removed > 0) {
      show_toast(removed_audio_text(removed));
      await refresh_meetings().catch(() => {});
    }
    await render_storage_usage();
  } catch (error) {
    show_toast(`Could not update audio storage: ${error_text(error)}`, "error");
  }
}

// ---- notes & actions

export function render_prompts_summary() {
  set_text($("settings-actions-copy"),
    prompts_summary_text(enabled_quick_actions(ui.settings), prompt_catalogue(ui.settings)));
}

// ---- general

export async function render_general_settings() {
  const theme = theme_of(ui.settings);
  for (const choice of THEME_CHOICES) $(`theme-${choice}`).checked = choice === theme;
  $("settings-notifications-toggle").checked = ui.settings?.notifications_enabled !== false;
  await read_tray_shown();
  render_app_presence();
  render_silent_switches();
  const launch = $("settings-launch-login-toggle");
  try {
    launch.checked = (await invoke("is_autostart_enabled")) === true;
    launch.disabled = false;
    set_text($("settings-launch-login-copy"), "Ready before your first meeting.");
  } catch (error) {
    launch.checked = false;
    launch.disabled = true;
    set_text($("settings-launch-login-copy"), launch_login_failure_text(error_text(error)));
  }
  render_shortcuts();
}

export function render_app_presence() {
  const hidden = ui.settings?.hide_dock_icon === true;
  $("settings-hide-dock-icon-toggle").checked = hidden;
  set_text($("settings-app-presence-copy"), app_presence_text(hidden, trayShown));
}

// The tray comes and goes with the desktop's panel: asked again whenever it matters.
async function read_tray_shown() {
  trayShown = await invoke("shell_tray_shown").catch(() => null);
}

export async function set_menu_bar_only(hidden) {
  if (!ui.settings) {
    render_app_presence();
    return;
  }
  try {
    await update_settings({ hide_dock_icon: hidden });
    await read_tray_shown();
    render_app_presence();
    show_toast(app_presence_toast(hidden, trayShown));
  } catch (error) {
    render_app_presence();
    show_toast(`Could not change app visibility: ${error_text(error)}`, "error");
  }
}

export async function set_launch_at_login(on) {
  try {
    await invoke(on ? "enable_autostart" : "disable_autostart");
    show_toast(on ? "Tovalmie will start when you sign in." : "Tovalmie will no longer start at login.");
  } catch (error) {
    show_toast(error_text(error), "error");
  }
  await render_general_settings();
}

export async function set_notifications(on) {
  if (!ui.settings) {
    await render_general_settings();
    return;
  }
  try {
    await update_settings({ notifications_enabled: on });
    if (on) {
      try {
        if ((await notificationPermission(false)) !== "granted") await notificationPermission(true);
      } catch {
        // The switch is the user's choice; the system's answer only decides what shows.
      }
    }
  } catch (error) {
    show_toast(`Could not update notifications: ${error_text(error)}`, "error");
  }
  await render_general_settings();
}

// ---- about

export async function show_app_version() {
  try {
    ui.appVersion = await invoke("shell_app_version");
  } finally {
    set_text($("settings-sidebar-version"), `v${ui.appVersion}`);
    set_text($("settings-version-label"), `Tovalmie v${ui.appVersion}`);
  }
}

export async function check_for_updates_flow() {
  const button = $("check-settings-update-button");
  const copy = $("settings-update-copy");
  if (releaseLink) {
    try {
      await invoke("open_url", { url: releaseLink });
    } catch (error) {
      show_toast(error_text(error), "error");
    }
    return;
  }
  clearTimeout(updateResetTimer);
  button.disabled = true;
  set_text(button, "Checking…");
  set_text(copy, "Checking the Tovalmie release channel…");
  try {
    const view = update_check_view(await invoke("force_check_update"));
    set_text(copy, view.copy);
    set_text(button, view.button);
    releaseLink = view.link;
    if (view.link) {
      button.disabled = false;
      return;
    }
    updateResetTimer = setTimeout(() => {
      set_text(button, "Check for updates");
      button.disabled = false;
    }, UPDATE_RESET_MS);
  } catch (error) {
    releaseLink = null;
    const view = update_failure_view(error_text(error));
    set_text(copy, view.copy);
    set_text(button, view.button);
    button.disabled = false;
    show_toast(update_failure_text(error_text(error)), "error");
  }
}

// ---- wiring

function on(id, type, handler) {
  $(id).addEventListener(type, handler);
}

export function wire_handlers() {
  // What shows the settings record follows it, whoever changed it.
  on_page_event("settings-changed", () => {
    render_silent_switches();
    render_app_presence();
    render_integrations();
    render_recording_folder();
    render_prompts_summary();
  });
  on_page_event("window-resumed", () => {
    if (ui.page === "settings") select_settings_panel(ui.settingsPanel, "settings_resumed");
  });
  on("home-model-link", "click", () => open_settings("transcription"));
  on("open-settings-button", "click", () => open_settings(ui.page === "settings" ? ui.settingsPanel : "recording"));
  for (const button of document.querySelectorAll("[data-settings-panel]")) {
    button.addEventListener("click", () => select_settings_panel(button.dataset.settingsPanel));
  }
  on("settings-permission-help-button", "click", () => open_audio_help());
  on("settings-consent-toggle", "change", (event) => set_consent_reminder(event.target.checked));
  for (const id of SILENT_SWITCHES) on(id, "change", (event) => set_silent_mode(event.target.checked));
  on("reveal-recording-location-button", "click", reveal_recording_folder);
  on("choose-recording-location-button", "click", choose_recording_folder);
  on("reset-recording-location-button", "click", reset_recording_folder);
  on("settings-audio-retention-select", "change", (event) => set_audio_retention(event.target.value));
  on("settings-customize-actions-button", "click", () => open_prompts_dialog());
  for (const choice of THEME_CHOICES) {
    on(`theme-${choice}`, "change", (event) => {
      if (event.target.checked) save_theme(choice);
    });
  }
  on("settings-hide-dock-icon-toggle", "change", (event) => set_menu_bar_only(event.target.checked));
  on("settings-launch-login-toggle", "change", (event) => set_launch_at_login(event.target.checked));
  on("settings-notifications-toggle", "change", (event) => set_notifications(event.target.checked));
  on("check-settings-update-button", "click", check_for_updates_flow);
}
