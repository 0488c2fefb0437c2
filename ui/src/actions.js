// The actions on one meeting (export through the save dialog, rename, delete, retranscribe,
// show its files), the stage's "More actions" menu, and the import that makes a meeting
// from an audio file, by button or by a drop. Each action is one command of the core; its
// refusal is shown word for word unless said otherwise.

import { invoke } from "/assets/bridge.js";
import { $, end_edit_on_enter, focus_first, is_shown, set_text, show } from "./dom.js";
import { on } from "./events.js";
import { ask_confirm, show_page, show_toast } from "./frame.js";
import { AUDIO_EXTENSIONS, error_text, is_supported_audio } from "./frame_rules.js";
import { selected_meeting, speech_models, ui } from "./state.js";
import {
  AUDIO_REMOVED_TIP, EXPORT_CHOICES, UNSUPPORTED_IMPORT, delete_neighbour, export_choice_enabled, import_result_text,
  importing_text, meeting_files_path, path_name, retranscribe_copy, safe_export_name,
} from "./actions_view.js";
import { refresh_meetings, reload_meetings, render_meeting_stage, retry_transcription, select_meeting } from "./meetings.js";
import { open_prompts_dialog } from "./prompts_dialog.js";
import { stop_voice_sample } from "./transcript.js";

const IMPORT_BUTTONS = ["import-audio-button", "meetings-import-button", "meetings-empty-import-button"];

// ---- More actions menu

const menu_items = () => [...$("meeting-more-menu").querySelectorAll(".menu-item")].filter((item) => !item.disabled);

export const is_meeting_menu_open = () => is_shown($("meeting-more-menu"));

export function close_meeting_menu(focusButton = false) {
  show($("meeting-more-menu"), false);
  $("meeting-more-button").setAttribute("aria-expanded", "false");
  if (focusButton) $("meeting-more-button").focus();
}

export function toggle_meeting_menu() {
  if (is_meeting_menu_open()) {
    close_meeting_menu();
    return;
  }
  show($("meeting-more-menu"), true);
  $("meeting-more-button").setAttribute("aria-expanded", "true");
  menu_items()[0]?.focus();
}

function on_menu_key(event) {
  if (event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    close_meeting_menu(true);
    return;
  }
  if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
  event.preventDefault();
  const items = menu_items();
  if (items.length === 0) return;
  const at = items.indexOf(document.activeElement);
  const step = event.key === "ArrowDown" ? 1 : -1;
  items[(at + step + items.length) % items.length].focus();
}

// ---- export

export function open_export_dialog() {
  const meeting = selected_meeting();
  if (!meeting) return;
  for (const button of $("export-dialog").querySelectorAll("[data-format]")) {
    const choice = EXPORT_CHOICES.find((c) => c.format === button.dataset.format);
    const enabled = export_choice_enabled(meeting, choice);
    button.disabled = !enabled;
    if (enabled) button.removeAttribute("title");
    else button.title = AUDIO_REMOVED_TIP;
  }
  const dialog = $("export-dialog");
  if (!dialog.open) dialog.showModal();
}

export async function export_meeting_flow(format, extension) {
  const meeting = selected_meeting();
  if (!meeting) return;
  let destination;
  try {
    destination = await invoke("shell_save_dialog", {
      title: "Export meeting",
      defaultPath: `${safe_export_name(meeting.title)}.${extension}`,
      filterName: extension.toUpperCase(),
      extensions: [extension],
    });
  } catch (error) {
    show_toast(error_text(error), "error");
    return;
  }
  if (!destination) return;
  try {
    await invoke("export_meeting", { id: meeting.id, format, destination });
    $("export-dialog").close();
    show_toast(`Exported ${path_name(destination)}.`);
  } catch (error) {
    show_toast(error_text(error), "error");
  }
}

// ---- rename

export async function rename_meeting_flow(meeting, field) {
  if (!meeting) return;
  const title = field.value.trim();
  if (title === "") {
    field.value = meeting.title ?? "";
    return;
  }
  if (title === meeting.title) return;
  try {
    const reply = await invoke("rename_meeting", { id: meeting.id, title });
    const recordingThis = ui.recording && ui.activeMeeting?.id === reply.id;
    if (recordingThis) {
      ui.activeMeeting = reply;
      await refresh_meetings(reply.id);
    } else {
      await reload_meetings(reply.id);
    }
  } catch (error) {
    field.value = meeting.title ?? "";
    show_toast(error_text(error), "error");
  }
}

// ---- delete

function release_stage_player() {
  const audio = $("meeting-audio");
  audio.pause();
  audio.removeAttribute("src");
  audio.load();
}

export async function delete_meeting_flow() {
  const meeting = selected_meeting();
  if (!meeting || ui.recording) return;
  const confirmed = await ask_confirm({
    title: `Delete “${meeting.title}”?`,
    body: "This permanently removes the transcript, notes, and all saved audio tracks for this meeting.",
    confirmLabel: "Delete meeting",
    danger: true,
  });
  if (!confirmed) return;
  stop_voice_sample();
  release_stage_player();
  const neighbour = delete_neighbour(ui.meetings, meeting.id);
  try {
    await invoke("delete_meeting", { id: meeting.id });
  } catch (error) {
    show_toast(error_text(error), "error");
    return;
  }
  select_meeting(null);
  ui.transcriptSegments.delete(meeting.id);
  try {
    await reload_meetings(neighbour);
  } catch (error) {
    show_toast(error_text(error), "error");
  }
  // The meeting that now stands where the deleted one was.
  focus_first(() => document.querySelector("#meeting-list .meeting-row.active"), "meeting-search", "meetings-empty-new-button");
  show_toast("Meeting deleted.");
}

// ---- retranscribe

const first_speech_model = () => speech_models()[0] ?? null;

export function open_retranscribe_dialog() {
  const model = first_speech_model();
  $("start-retranscribe-button").disabled = !model?.downloaded;
  set_text($("retranscribe-engine-copy"), retranscribe_copy(model));
  const dialog = $("retranscribe-dialog");
  if (!dialog.open) dialog.showModal();
}

export async function retranscribe_with_current_model() {
  const model = first_speech_model();
  if (!model?.downloaded) return;
  const button = $("start-retranscribe-button");
  button.disabled = true;
  const meeting = selected_meeting();
  if (meeting) {
    try {
      await invoke("update_meeting_preferences", {
        id: meeting.id, templateId: null, transcriptionModel: model.id, language: meeting.language ?? null, autoSummary: false,
      });
      await reload_meetings(meeting.id);
    } catch (error) {
      button.disabled = false;
      show_toast(`Could not switch this meeting to ${model.name}: ${error_text(error)}`, "error");
      return;
    }
  }
  button.disabled = false;
  $("retranscribe-dialog").close();
  await retry_transcription(false);
}

// ---- show files

export async function reveal_meeting_folder() {
  const path = meeting_files_path(selected_meeting());
  if (!path) return;
  try {
    await invoke("open_meeting_folder", { path });
  } catch (error) {
    show_toast(error_text(error), "error");
  }
}

// ---- import

export function render_import_buttons() {
  for (const id of IMPORT_BUTTONS) {
    const button = $(id);
    button.disabled = ui.importing;
    button.classList.toggle("is-importing", ui.importing);
  }
  set_text($("import-audio-label"), ui.importing ? "Importing…" : "Import audio file");
}

async function choose_audio_file() {
  const chosen = await invoke("shell_open_dialog", {
    directory: false, title: "Import audio into Tovalmie", filterName: "Audio", extensions: AUDIO_EXTENSIONS,
  });
  return typeof chosen === "string" && chosen !== "" ? chosen : null;
}

export async function import_audio_flow(path = null) {
  if (ui.recording || ui.processing || ui.importing) return;
  let file = typeof path === "string" && path !== "" ? path : null;
  if (!file) {
    try {
      file = await choose_audio_file();
    } catch (error) {
      show_toast(`Could not import audio: ${error_text(error)}`, "error");
      return;
    }
    if (!file) return;
  }
  if (!is_supported_audio(file)) {
    show_toast(UNSUPPORTED_IMPORT, "error");
    return;
  }
  ui.importing = true;
  render_import_buttons();
  show_toast(importing_text(file));
  try {
    const reply = await invoke("import_audio_file", { path: file });
    ui.importing = false;
    if (ui.recording) {
      await refresh_meetings(reply.id);
    } else {
      await reload_meetings(reply.id);
      show_page("meetings");
      render_meeting_stage();
      show_toast(import_result_text(reply));
    }
  } catch (error) {
    const text = error_text(error);
    if (!/cancel/i.test(text)) show_toast(`Could not import audio: ${text}`, "error");
  } finally {
    ui.importing = false;
    render_import_buttons();
    render_meeting_stage();
  }
}

// ---- wiring

export function wire_handlers() {
  on("page-changed", () => close_meeting_menu());
  on("meeting-selected", () => close_meeting_menu());
  on("audio-dropped", ({ path }) => import_audio_flow(path));
  window.addEventListener("pointerdown", (event) => {
    if (!event.target.closest?.("[data-menu-anchor]")) close_meeting_menu();
  });
  $("meeting-more-button").addEventListener("click", () => toggle_meeting_menu());
  const menu = $("meeting-more-menu");
  menu.addEventListener("keydown", on_menu_key);
  // Before the item acts (capture): the focus goes back to "More actions", so a dialog
  // the item opens returns it there, not to the hidden item.
  menu.addEventListener("click", (event) => {
    if (event.target.closest(".menu-item")) close_meeting_menu(true);
  }, { capture: true });
  $("retranscribe-meeting-button").addEventListener("click", () => open_retranscribe_dialog());
  $("reveal-meeting-folder-button").addEventListener("click", () => reveal_meeting_folder());
  $("menu-edit-prompts-button").addEventListener("click", () => open_prompts_dialog());
  $("delete-meeting-button").addEventListener("click", () => delete_meeting_flow());

  $("export-meeting-button").addEventListener("click", () => open_export_dialog());
  $("close-export-dialog").addEventListener("click", () => $("export-dialog").close());
  $("export-dialog").addEventListener("click", (event) => {
    const choice = event.target.closest("[data-format]");
    if (choice && !choice.disabled) export_meeting_flow(choice.dataset.format, choice.dataset.extension);
  });

  for (const id of ["close-retranscribe-dialog", "cancel-retranscribe-button"]) {
    $(id).addEventListener("click", () => $("retranscribe-dialog").close());
  }
  $("start-retranscribe-button").addEventListener("click", () => retranscribe_with_current_model());

  const title = $("meeting-title");
  title.addEventListener("change", () => rename_meeting_flow(selected_meeting(), title));
  end_edit_on_enter(title);

  for (const id of IMPORT_BUTTONS) $(id).addEventListener("click", () => import_audio_flow());
}
