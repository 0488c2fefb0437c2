// Notes and prompts on the meeting stage: the prompt chips that copy a prompt with the
// transcript for the user's own AI, the meeting's tabs (Transcript, Notes, Action items,
// one per custom prompt), the Notes view and editor with "Paste answer", the other notes'
// view and editor. The prompts themselves are chosen and edited in prompts_dialog.js.
//
// Notes live in the core (`local_notes` by action id, `summary`); every save goes to the
// core and the reloaded meeting is what shows next.

import { invoke } from "/assets/bridge.js";
import { $, el, icon, maybe, replace_children, set_text, show } from "./dom.js";
import { keep_focus } from "./focus.js";
import { on } from "./events.js";
import { show_toast } from "./frame.js";
import { error_text } from "./frame_rules.js";
import { is_meeting_processing } from "./meeting_view.js";
import { reload_meetings } from "./meetings.js";
import {
  action_prompt_text, build_ai_prompt, enabled_quick_actions, markdown_blocks, meeting_notes, note_label,
  prompt_catalogue, prompt_copied_text, visible_meeting_tabs,
} from "./prompts.js";
import { open_prompts_dialog } from "./prompts_dialog.js";
import { selected_meeting, ui } from "./state.js";

const FLASH_MS = 2400;
const PASTE_KEYS = "Ctrl+V";
const flashTimers = new Map(); // action id -> timer of its "copied" look

const settings = () => ui.settings ?? {};
const selected = () => selected_meeting();
const has_transcript = (meeting) => String(meeting?.transcript ?? "").trim() !== "";
const being_recorded = (meeting) =>
  meeting?.status === "recording" || (ui.recording && ui.activeMeeting?.id === meeting?.id);

async function write_clipboard(text) {
  await invoke("shell_write_clipboard", { text });
}

// ---- Markdown of the notes, as nodes

function pieces_to_nodes(pieces) {
  return pieces.map((piece) => {
    if (piece.strong) return el("strong", {}, pieces_to_nodes(piece.strong));
    if (piece.code !== undefined) return el("code", { text: piece.code });
    return document.createTextNode(piece.text);
  });
}

export function render_markdown_notes(text) {
  return markdown_blocks(text).map((block) => {
    if (block.list) return el("ul", { dir: "auto" }, block.list.map((item) => el("li", {}, pieces_to_nodes(item))));
    if (block.heading) return el("h4", { dir: "auto" }, pieces_to_nodes(block.heading));
    return el("p", { dir: "auto" }, pieces_to_nodes(block.paragraph));
  });
}

// ---- the prompt sheet and its chips

export function action_available(id, meeting) {
  if (!meeting || ui.recording || is_meeting_processing(meeting, ui)) return false;
  if (action_prompt_text(id, settings()).trim() === "") return false;
  return has_transcript(meeting);
}

export function render_notes_sheet(meeting) {
  if (meeting) $("copy-transcript-button").disabled = !has_transcript(meeting) || meeting.status === "recording";
  const sheet = $("notes-sheet");
  const visible = Boolean(meeting) && has_transcript(meeting)
    && meeting.status !== "recording" && meeting.status !== "processing";
  show(sheet, visible);
  show($("meeting-action-hint"), enabled_quick_actions(settings()).length > 0);
  render_prompt_bar(meeting);
}

export function render_prompt_bar(meeting) {
  const catalogue = new Map(prompt_catalogue(settings()).map((action) => [action.id, action]));
  const chips = enabled_quick_actions(settings()).map((id) => {
    const action = catalogue.get(id);
    const flashing = flashTimers.has(id);
    return el("button", {
      type: "button",
      class: flashing ? "prompt-chip copied" : "prompt-chip",
      "data-action-id": id,
      title: `${action.copyLabel}: ${action.description}`,
      disabled: !action_available(id, meeting),
    }, [
      el("span", { class: "prompt-chip-label", text: action.label }),
      icon(flashing ? "check" : "copy"),
      el("span", { class: "sr-only", text: action.copyLabel }),
    ]);
  });
  replace_children($("meeting-action-bar"), chips);
}

export function flash_copied_chip(id) {
  clearTimeout(flashTimers.get(id));
  flashTimers.set(id, setTimeout(() => {
    flashTimers.delete(id);
    render_prompt_bar(selected());
  }, FLASH_MS));
  render_prompt_bar(selected());
}

export async function copy_ai_prompt(id) {
  const meeting = selected();
  const text = build_ai_prompt(id, meeting, { settings: settings(), segments: ui.transcriptSegments.get(meeting?.id) ?? [] });
  if (text === "") {
    const hasPrompt = action_prompt_text(id, settings()).trim() !== "";
    show_toast(hasPrompt ? "There is no transcript to include yet." : "Write a prompt for this action first.");
    return;
  }
  try {
    await write_clipboard(text);
    flash_copied_chip(id);
    show_toast(prompt_copied_text(id));
  } catch (error) {
    show_toast(`Could not copy the prompt: ${error_text(error)}`, "error");
  }
}

export function run_meeting_action(id) {
  if (action_available(id, selected())) return copy_ai_prompt(id);
  return undefined;
}

// ---- tabs

const tab_of = (tabs, id) => tabs.find((tab) => tab.id === id);

export function render_notes_tabs(meeting) {
  if (!meeting) return;
  const tabs = visible_meeting_tabs(meeting, settings(), { busy: being_recorded(meeting) });
  if (!tab_of(tabs, ui.activeMeetingTab)) ui.activeMeetingTab = "transcript";
  const active = ui.activeMeetingTab;
  const row = $("meeting-tabs");
  show(row, tabs.length >= 2);
  show($("transcript-heading"), tabs.length < 2);
  const onTranscript = active === "transcript";
  show($("transcript-tools"), onTranscript);
  show($("toggle-transcript-search-button"), onTranscript);

  const notesBlank = meeting_notes(meeting).trim() === "";
  const buttons = tabs.map((tab) => {
    const isActive = tab.id === active;
    return el("button", {
      type: "button", role: "tab", class: isActive ? "meeting-tab active" : "meeting-tab", "data-tab": tab.id,
      "aria-selected": isActive ? "true" : "false",
      "aria-controls": tab.id === "transcript" ? "tab-pane-transcript" : "tab-pane-note",
      tabindex: isActive ? "0" : "-1",
    }, [tab.label, tab.id === "summary" && notesBlank ? el("span", { class: "tab-badge", text: "· Empty" }) : null]);
  });
  const focusedTab = document.activeElement?.closest?.("#meeting-tabs") ? document.activeElement.dataset.tab : null;
  replace_children(row, buttons);
  if (focusedTab) row.querySelector(`[data-tab="${CSS.escape(focusedTab)}"]`)?.focus();

  show($("tab-pane-transcript"), onTranscript);
  show($("tab-pane-note"), !onTranscript);
  show($("summary-view"), active === "summary" && ui.editingSummary !== meeting.id);
  show($("summary-editor"), active === "summary" && ui.editingSummary === meeting.id);
  if (active === "summary") render_summary_view(meeting);
  render_action_note(meeting);
}

function render_summary_view(meeting) {
  const notes = meeting_notes(meeting);
  const has = notes.trim() !== "";
  const view = $("summary-view");
  view.classList.toggle("is-empty", !has);
  const body = $("summary-view-body");
  if (has) {
    if (body.dataset.source !== notes) replace_children(body, render_markdown_notes(notes));
    body.dataset.source = notes;
  } else {
    delete body.dataset.source;
    replace_children(body, el("p", {}, [el("strong", { text: "No notes yet." }),
      " Write your notes here, or copy a prompt above into the AI you already use and paste its answer back."]));
  }
  set_text($("edit-summary-button"), has ? "Edit" : "Add notes");
  show($("copy-summary-button"), has);
  const origin = $("summary-origin");
  show(origin, has);
  const saved = String(meeting.local_notes?.summary_prompt ?? "").trim() !== "";
  set_text(origin, saved
    ? "Your saved notes. Check names, numbers and tasks against the transcript."
    : "Key sentences picked from the transcript on this device. Edit them or replace them with your own notes.");
}

function select_tab(id) {
  ui.activeMeetingTab = id;
  render_notes_tabs(selected());
}

function on_tab_key(event) {
  if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
  const meeting = selected();
  if (!meeting) return;
  const tabs = visible_meeting_tabs(meeting, settings(), { busy: being_recorded(meeting) });
  const index = tabs.findIndex((tab) => tab.id === ui.activeMeetingTab);
  const step = event.key === "ArrowLeft" ? -1 : 1;
  event.preventDefault();
  select_tab(tabs[(index + step + tabs.length) % tabs.length].id);
  $("meeting-tabs").querySelector(`[data-tab="${CSS.escape(ui.activeMeetingTab)}"]`)?.focus();
}

// ---- the Notes editor

function set_save_state(text) {
  set_text($("summary-save-state"), text);
}

function open_summary_editor(meeting, text) {
  ui.editingSummary = meeting.id;
  ui.activeMeetingTab = "summary";
  $("summary-editor-text").value = text;
  render_notes_tabs(meeting);
  const area_ = $("summary-editor-text");
  area_.focus();
  area_.setSelectionRange(area_.value.length, area_.value.length);
}

function edit_summary() {
  const meeting = selected();
  if (!meeting) return;
  set_save_state("");
  open_summary_editor(meeting, meeting_notes(meeting));
}

// The notes' Edit button (or their tab) takes the focus back from the closed editor.
const NOTES_LANDING = ["edit-summary-button", () => document.querySelector("#meeting-tabs [aria-selected=true]")];

function close_summary_editor() {
  ui.editingSummary = null;
  set_save_state("");
  render_notes_tabs(selected());
  keep_focus(NOTES_LANDING);
}

export async function save_notes() {
  const id = ui.editingSummary ?? ui.selectedId;
  if (!id) return;
  try {
    await invoke("save_meeting_summary", { id, text: $("summary-editor-text").value });
  } catch (error) {
    show_toast(`Could not save summary: ${error_text(error)}`, "error");
    return;
  }
  ui.editingSummary = null;
  set_save_state("");
  try {
    await reload_meetings(id);
  } catch (error) {
    show_toast(error_text(error), "error");
  }
  render_notes_tabs(selected());
  keep_focus(NOTES_LANDING);
  show_toast("Notes saved.");
}

async function copy_notes() {
  const notes = meeting_notes(selected()).trim();
  try {
    await write_clipboard(notes);
    show_toast("Summary copied.");
  } catch (error) {
    show_toast(`Could not copy the summary: ${error_text(error)}`, "error");
  }
}

export function paste_answer() {
  const meeting = selected();
  if (!meeting) return;
  if (ui.editingSummary !== meeting.id) {
    const notes = meeting_notes(meeting);
    open_summary_editor(meeting, notes.trim() === "" ? "" : `${notes}\n\n`);
  } else {
    ui.activeMeetingTab = "summary";
    render_notes_tabs(meeting);
    const area_ = $("summary-editor-text");
    area_.focus();
    area_.setSelectionRange(area_.value.length, area_.value.length);
  }
  set_save_state(`Press ${PASTE_KEYS} to paste your AI's answer, then save.`);
}

// ---- the other notes (Action items and the custom prompts' tabs)

const active_action = () => {
  const tab = ui.activeMeetingTab;
  if (tab === "action_items") return "action_items_prompt";
  return tab.startsWith("note:") ? tab.slice(5) : null;
};

export function render_action_note(meeting) {
  const pane = $("local-notes");
  const action = active_action();
  if (!meeting || !action) {
    replace_children(pane);
    show(pane, false);
    return;
  }
  const editing = ui.editingNote?.meetingId === meeting.id && ui.editingNote?.actionId === action;
  const field = maybe("local-note-editor");
  if (editing && field && document.activeElement === field) {
    ui.editingNote.draft = field.value;
    return;
  }
  show(pane, true);
  const label = note_label(action, settings());
  const note = String(meeting.local_notes?.[action] ?? "").trim();
  if (editing) {
    const text = el("textarea", { id: "local-note-editor", class: "notes-textarea", dir: "auto", rows: "10", "aria-label": `Edit ${label}` });
    text.value = ui.editingNote.draft ?? note;
    replace_children(pane, el("section", { class: "local-note editing" }, [
      el("h3", { class: "notes-title", text: `Edit ${label.toLowerCase()}` }),
      text,
      el("div", { class: "notes-editor-foot" }, [
        el("button", { type: "button", class: "button secondary small", "data-note-action": "cancel", text: "Cancel" }),
        el("button", { type: "button", class: "button primary small", "data-note-action": "save", text: "Save note" }),
      ]),
    ]));
    return;
  }
  if (note === "") {
    replace_children(pane);
    return;
  }
  replace_children(pane, el("section", { class: "local-note" }, [
    el("div", { class: "notes-head" }, [
      el("h3", { class: "notes-title", text: label }),
      el("div", { class: "notes-actions" }, [
        el("button", { type: "button", class: "button ghost small", "data-note-action": "edit", text: "Edit" }),
        el("button", { type: "button", class: "button ghost small", "data-note-action": "copy", text: "Copy" }),
      ]),
    ]),
    el("div", { class: "summary-body markdown" }, render_markdown_notes(note)),
  ]));
}

const NOTE_LANDING = [() => document.querySelector("#local-notes [data-note-action=edit]"), NOTES_LANDING[1]];

async function on_note_action(kind) {
  const meeting = selected();
  const action = active_action();
  if (!meeting || !action) return;
  if (kind === "edit") {
    ui.editingNote = { meetingId: meeting.id, actionId: action, draft: null };
    render_action_note(meeting);
    maybe("local-note-editor")?.focus();
  } else if (kind === "cancel") {
    ui.editingNote = null;
    render_action_note(meeting);
    keep_focus(NOTE_LANDING);
  } else if (kind === "save") {
    const text = String(maybe("local-note-editor")?.value ?? "").trim();
    if (text === "") {
      show_toast("A note cannot be empty.", "error");
      return;
    }
    try {
      await invoke("save_meeting_note", { id: meeting.id, actionId: action, text });
    } catch (error) {
      show_toast(`Could not save the note: ${error_text(error)}`, "error");
      return;
    }
    ui.editingNote = null;
    try {
      await reload_meetings(meeting.id);
    } catch (error) {
      show_toast(error_text(error), "error");
    }
    render_notes_tabs(selected());
    keep_focus(NOTE_LANDING);
    show_toast("Note saved.");
  } else if (kind === "copy") {
    try {
      await write_clipboard(String(meeting.local_notes?.[action] ?? ""));
      show_toast("Note copied.");
    } catch (error) {
      show_toast(`Could not copy the note: ${error_text(error)}`, "error");
    }
  }
}

// ---- texts and wiring

const NOTES_PANEL_TEXTS = {
  "settings-intelligence-heading": "Notes & actions",
  "settings-intelligence-nav-label": "Notes & actions",
  "settings-intelligence-intro": "Prompts you copy into your own AI. The transcript is included automatically.",
  "settings-intelligence-callout": "Copy a prompt and transcript, then paste it into the AI service or local model you "
    + "choose. Tovalmie does not send your meeting to an AI service.",
  "prompt-editor-copy": "Edit the prompt copied by each action button. The transcript is included automatically. "
    + "Paste it into your preferred AI when you choose.",
};

export function apply_notes_panel_texts() {
  for (const [id, text] of Object.entries(NOTES_PANEL_TEXTS)) {
    set_text($(id), text);
  }
}

export function wire_handlers() {
  apply_notes_panel_texts();
  const render_notes = (meeting) => {
    if (!meeting) return;
    render_notes_sheet(meeting);
    render_notes_tabs(meeting);
  };
  on("stage-drawn", ({ meeting }) => render_notes(meeting));
  // The chips and tabs show the prompts of the settings.
  on("settings-changed", () => render_notes(selected()));
  $("meeting-action-bar").addEventListener("click", (event) => {
    const chip = event.target.closest("[data-action-id]");
    if (chip && !chip.disabled) run_meeting_action(chip.dataset.actionId);
  });
  $("paste-ai-answer-button").addEventListener("click", () => paste_answer());
  $("customize-actions-button").addEventListener("click", () => open_prompts_dialog());

  const tabs = $("meeting-tabs");
  tabs.addEventListener("click", (event) => {
    const tab = event.target.closest("[data-tab]");
    if (tab) select_tab(tab.dataset.tab);
  });
  tabs.addEventListener("keydown", on_tab_key);

  $("edit-summary-button").addEventListener("click", () => edit_summary());
  $("copy-summary-button").addEventListener("click", () => copy_notes());
  $("discard-summary-button").addEventListener("click", () => close_summary_editor());
  $("save-summary-button").addEventListener("click", () => save_notes());
  $("summary-editor-text").addEventListener("input", () => set_save_state("Unsaved"));

  const pane = $("local-notes");
  pane.addEventListener("click", (event) => {
    const button = event.target.closest("[data-note-action]");
    if (button) on_note_action(button.dataset.noteAction);
  });
  pane.addEventListener("input", (event) => {
    if (event.target.id === "local-note-editor" && ui.editingNote) ui.editingNote.draft = event.target.value;
  });
}
