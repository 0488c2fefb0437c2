// Notes and prompts on the meeting stage: the prompt chips that copy a prompt with the
// transcript for the user's own AI, the meeting's tabs (Transcript, Notes, Action items,
// one per custom prompt), the Notes view and editor with "Paste answer", the other notes'
// view and editor, and the "Your prompts" dialog that chooses, orders and edits prompts.
//
// Notes live in the core (`local_notes` by action id, `summary`); every save goes to the
// core and the reloaded meeting is what shows next. The dialog works on drafts in `ui`
// that only Save turns into settings.

import { invoke } from "/assets/bridge.js";
import { $, el, icon, maybe, replace_children, set_text, show } from "./dom.js";
import { on } from "./events.js";
import { ask_confirm, show_toast } from "./frame.js";
import { error_text } from "./frame_rules.js";
import { is_meeting_processing } from "./meeting_view.js";
import { reload_meetings } from "./meetings.js";
import {
  action_prompt_text, build_ai_prompt, chosen_in_order, default_prompt_text,
  drafts_from_settings, drafts_to_custom_prompts, enabled_quick_actions, is_built_in, is_prompt_action,
  markdown_blocks, meeting_notes, new_custom_prompt_id, next_custom_prompt_name, note_label, prompt_catalogue,
  prompt_copied_text, prompts_dialog_dirty, prompts_save_problem, visible_meeting_tabs,
} from "./prompts.js";
import { render_prompts_summary } from "./settings.js";
import { selected_meeting, ui } from "./state.js";

const FLASH_MS = 2400;
const PASTE_KEYS = "Ctrl+V";
const flashTimers = new Map(); // action id -> timer of its "copied" look

const settings = () => ui.settings ?? {};
const selected = () => selected_meeting();
const has_transcript = (meeting) => String(meeting?.transcript ?? "").trim() !== "";
const being_recorded = (meeting) =>
  meeting?.status === "recording" || (ui.recording && ui.activeMeeting?.id === meeting?.id);

// The settings once, for a page whose settings loader has not run (or failed).
async function ensure_settings() {
  if (!ui.settings) ui.settings = await invoke("get_settings");
  return ui.settings;
}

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
    if (block.list) return el("ul", {}, block.list.map((item) => el("li", {}, pieces_to_nodes(item))));
    if (block.heading) return el("h4", {}, pieces_to_nodes(block.heading));
    return el("p", {}, pieces_to_nodes(block.paragraph));
  });
}

// ---- the prompt sheet and its chips

export function action_available(id, meeting) {
  if (!meeting || ui.recording || is_meeting_processing(meeting, ui)) return false;
  if (action_prompt_text(id, settings()).trim() === "") return false;
  return has_transcript(meeting);
}

export function render_notes_sheet(meeting) {
  const copy = maybe("copy-transcript-button");
  if (copy && meeting) copy.disabled = !has_transcript(meeting) || meeting.status === "recording";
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
  const tools = maybe("transcript-tools");
  if (tools) show(tools, onTranscript);
  const find = maybe("toggle-transcript-search-button");
  if (find) show(find, onTranscript);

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

function close_summary_editor() {
  ui.editingSummary = null;
  set_save_state("");
  render_notes_tabs(selected());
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
    const text = el("textarea", { id: "local-note-editor", class: "notes-textarea", rows: "10", "aria-label": `Edit ${label}` });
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

// ---- the prompts dialog

const drafts = () => ({
  order: ui.actionSettingsOrder, checked: ui.actionSettingsChecked,
  customDrafts: ui.customDrafts, promptDrafts: ui.promptDrafts,
});

// Fresh drafts from the settings (every opening, and after the settings load).
export function fill_prompt_drafts() {
  const fresh = drafts_from_settings(settings());
  ui.actionSettingsOrder = fresh.order;
  ui.actionSettingsChecked = fresh.checked;
  ui.customDrafts = fresh.customDrafts;
  ui.promptDrafts = fresh.promptDrafts;
  ui.activePromptTemplate = "summary_prompt";
}

// The catalogue as the drafts name it (custom names as typed).
function draft_actions() {
  const labels = new Map(ui.customDrafts.map((draft) => [draft.id, draft]));
  const builtIns = new Map(prompt_catalogue({}).map((action) => [action.id, action]));
  return ui.actionSettingsOrder.map((id) => {
    const custom = labels.get(id);
    if (!custom) return { id, custom: false, ...builtIns.get(id) };
    const label = String(custom.name ?? "").trim() || "Custom prompt";
    return { id, custom: true, label, description: "Your own instructions.", name: custom.name ?? "" };
  });
}

function store_current_text() {
  const field = maybe("meeting-prompt-template");
  if (field && ui.activePromptTemplate) ui.promptDrafts.set(ui.activePromptTemplate, field.value);
}

let promptsOpening = false;

export async function open_prompts_dialog() {
  if (promptsOpening) return;
  promptsOpening = true;
  try {
    await ensure_settings();
  } catch (error) {
    show_toast(`Could not load settings: ${error_text(error)}`, "error");
    return;
  } finally {
    promptsOpening = false;
  }
  fill_prompt_drafts();
  render_prompts_list();
  show_prompt_editor();
  const dialog = $("action-settings-dialog");
  if (!dialog.open) dialog.showModal();
}

export function render_prompts_list() {
  const actions = draft_actions();
  const rows = actions.map((action, index) => {
    const checkbox = el("input", {
      type: "checkbox", class: "prompt-row-check", "aria-label": action.label,
      checked: ui.actionSettingsChecked.has(action.id),
    });
    let name;
    if (action.custom) {
      name = el("input", {
        type: "text", class: "prompt-row-name", maxlength: "40", placeholder: "Name this prompt", "aria-label": "Prompt name",
      });
      name.value = action.name;
    } else {
      name = el("strong", { class: "prompt-row-label", text: action.label });
    }
    const move = (dir, text, label, disabled) => el("button", {
      type: "button", class: "icon-button tiny", "data-move": dir, "aria-label": `${label} ${action.label} ${dir}`,
      text, disabled,
    });
    return el("div", {
      class: action.id === ui.activePromptTemplate ? "prompt-row editing" : "prompt-row",
      role: "button", tabindex: "0", "data-action-id": action.id, "aria-label": `Edit ${action.label} prompt`,
    }, [
      checkbox,
      el("div", { class: "prompt-row-text" }, [name, el("span", { class: "prompt-row-description", text: action.description })]),
      el("div", { class: "prompt-row-tools" }, [
        action.custom ? el("button", { type: "button", class: "icon-button tiny", "data-delete": "true",
          "aria-label": `Delete ${action.label}`, text: "✕" }) : null,
        move("up", "▲", "Move", index === 0),
        move("down", "▼", "Move", index === actions.length - 1),
      ]),
    ]);
  });
  // A name being typed keeps its focus and caret across the re-render.
  const focused = document.activeElement;
  const focusedId = focused?.classList?.contains("prompt-row-name") ? focused.closest(".prompt-row")?.dataset.actionId : null;
  const caret = focusedId ? [focused.selectionStart, focused.selectionEnd] : null;
  replace_children($("action-settings-list"), rows);
  if (focusedId) {
    const input = $("action-settings-list").querySelector(`[data-action-id="${CSS.escape(focusedId)}"] .prompt-row-name`);
    input?.focus();
    input?.setSelectionRange(...caret);
  }
}

export function show_prompt_editor() {
  const id = ui.activePromptTemplate;
  const field = $("meeting-prompt-template");
  field.value = ui.promptDrafts.get(id) ?? "";
  const action = draft_actions().find((entry) => entry.id === id);
  set_text($("prompt-editor-target"), action?.label ?? "");
  const custom = !is_built_in(id);
  show($("reset-prompt-template-button"), !custom);
  set_text($("prompt-template-help"), custom
    ? "Rename or delete this prompt in the list above. The latest transcript is added automatically."
    : "Used for every meeting. The latest transcript is added automatically.");
}

export function edit_prompt(id) {
  store_current_text();
  ui.activePromptTemplate = id;
  render_prompts_list();
  show_prompt_editor();
  const field = $("meeting-prompt-template");
  field.focus();
  field.classList.remove("attention");
  if (String(ui.promptDrafts.get(id) ?? "").trim() === "") {
    void field.offsetWidth; // restarts the animation
    field.classList.add("attention");
  }
}

export function add_custom_prompt() {
  store_current_text();
  const id = new_custom_prompt_id();
  ui.customDrafts.push({ id, name: next_custom_prompt_name(ui.customDrafts) });
  ui.promptDrafts.set(id, "");
  ui.actionSettingsOrder.push(id);
  ui.actionSettingsChecked.add(id);
  ui.activePromptTemplate = id;
  render_prompts_list();
  show_prompt_editor();
  const name = $("action-settings-list").querySelector(`[data-action-id="${CSS.escape(id)}"] .prompt-row-name`);
  name?.focus();
  name?.select();
}

export function delete_custom_prompt(id) {
  store_current_text();
  ui.customDrafts = ui.customDrafts.filter((draft) => draft.id !== id);
  ui.actionSettingsOrder = ui.actionSettingsOrder.filter((entry) => entry !== id);
  ui.actionSettingsChecked.delete(id);
  ui.promptDrafts.delete(id);
  if (ui.activePromptTemplate === id) ui.activePromptTemplate = "summary_prompt";
  render_prompts_list();
  show_prompt_editor();
  show_toast("Custom prompt removed. Save to apply.");
}

function move_prompt(id, dir) {
  const order = ui.actionSettingsOrder;
  const index = order.indexOf(id);
  const other = dir === "up" ? index - 1 : index + 1;
  if (index < 0 || other < 0 || other >= order.length) return;
  [order[index], order[other]] = [order[other], order[index]];
  render_prompts_list();
}

function on_prompt_row_click(event) {
  const row = event.target.closest(".prompt-row");
  if (!row) return;
  const id = row.dataset.actionId;
  if (event.target.closest(".prompt-row-name")) return;
  if (event.target.closest("[data-delete]")) {
    delete_custom_prompt(id);
    return;
  }
  const move = event.target.closest("[data-move]");
  if (move) {
    move_prompt(id, move.dataset.move);
    return;
  }
  if (event.target.closest(".prompt-row-check")) {
    if (ui.actionSettingsChecked.has(id)) ui.actionSettingsChecked.delete(id);
    else ui.actionSettingsChecked.add(id);
  }
  if (is_prompt_action(id, { meeting_custom_prompts: ui.customDrafts })) {
    edit_prompt(id);
    return;
  }
  render_prompts_list();
}

function on_prompt_row_key(event) {
  if (event.key !== "Enter" && event.key !== " ") return;
  if (event.target.closest(".prompt-row-name") || event.target.closest("button")) return;
  const row = event.target.closest(".prompt-row");
  if (!row || event.target !== row) return;
  event.preventDefault();
  edit_prompt(row.dataset.actionId);
  $("action-settings-list").querySelector(`[data-action-id="${CSS.escape(row.dataset.actionId)}"]`)?.focus();
}

function on_prompt_name_input(event) {
  const input = event.target.closest(".prompt-row-name");
  if (!input) return;
  const id = input.closest(".prompt-row").dataset.actionId;
  const draft = ui.customDrafts.find((entry) => entry.id === id);
  if (!draft) return;
  draft.name = input.value;
  if (ui.activePromptTemplate === id) set_text($("prompt-editor-target"), input.value.trim() || "Custom prompt");
}

export function prompts_dialog_is_dirty() {
  store_current_text();
  return prompts_dialog_dirty(drafts(), settings());
}

export async function close_prompts_dialog() {
  const dialog = $("action-settings-dialog");
  if (prompts_dialog_is_dirty()) {
    const discard = await ask_confirm({
      title: "Discard unsaved changes?",
      body: "Your edits to the action buttons or prompt text haven't been saved.",
      confirmLabel: "Discard changes",
      danger: true,
    });
    if (!discard) return;
  }
  if (dialog.open) dialog.close();
}

export async function save_prompts_dialog() {
  store_current_text();
  const problem = prompts_save_problem(drafts());
  if (problem) {
    if (problem.id) {
      edit_prompt(problem.id);
      if (problem.name) $("action-settings-list").querySelector(`[data-action-id="${CSS.escape(problem.id)}"] .prompt-row-name`)?.focus();
    }
    show_toast(problem.problem, "error");
    return;
  }
  const updates = {
    meeting_quick_actions: chosen_in_order(ui.actionSettingsOrder, ui.actionSettingsChecked),
    meeting_summary_prompt: String(ui.promptDrafts.get("summary_prompt") ?? "").trim(),
    meeting_action_items_prompt: String(ui.promptDrafts.get("action_items_prompt") ?? "").trim(),
    meeting_custom_prompts: drafts_to_custom_prompts(ui.customDrafts, ui.promptDrafts),
  };
  try {
    ui.settings = await invoke("update_settings", { updates });
  } catch (error) {
    show_toast(`Could not save meeting actions: ${error_text(error)}`, "error");
    return;
  }
  $("action-settings-dialog").close();
  render_prompts_summary();
  render_notes_sheet(selected());
  render_notes_tabs(selected());
  show_toast("Meeting actions saved.");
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
    const element = maybe(id);
    if (element) set_text(element, text);
  }
}

export function wire_handlers() {
  apply_notes_panel_texts();
  on("stage-drawn", ({ meeting }) => {
    if (!meeting) return;
    render_notes_sheet(meeting);
    render_notes_tabs(meeting);
  });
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

  const list = $("action-settings-list");
  list.addEventListener("click", on_prompt_row_click);
  list.addEventListener("keydown", on_prompt_row_key);
  list.addEventListener("input", on_prompt_name_input);
  $("meeting-prompt-template").addEventListener("input", (event) => {
    ui.promptDrafts.set(ui.activePromptTemplate, event.target.value);
    event.target.classList.remove("attention");
  });
  $("add-custom-prompt-button").addEventListener("click", () => add_custom_prompt());
  $("reset-prompt-template-button").addEventListener("click", () => {
    ui.promptDrafts.set(ui.activePromptTemplate, default_prompt_text(ui.activePromptTemplate));
    show_prompt_editor();
    $("meeting-prompt-template").focus();
  });
  $("save-action-settings-button").addEventListener("click", () => save_prompts_dialog());
  $("close-action-settings-dialog").addEventListener("click", () => close_prompts_dialog());
  // Escape asks first when something is unsaved.
  $("action-settings-dialog").addEventListener("cancel", (event) => {
    event.preventDefault();
    close_prompts_dialog();
  });
}
