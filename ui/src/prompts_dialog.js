// The "Your prompts" dialog: which prompts the meeting's chips offer and in what order,
// the user's own prompts, and each prompt's text. It works on drafts in `ui` that only
// Save turns into settings; closing with unsaved drafts asks first.

import { $, el, replace_children, set_text, show } from "./dom.js";
import { ensure_settings, update_settings } from "./core_settings.js";
import { on } from "./events.js";
import { ask_confirm, show_toast } from "./frame.js";
import { error_text } from "./frame_rules.js";
import {
  chosen_in_order, default_prompt_text, drafts_from_settings, drafts_to_custom_prompts, is_built_in, is_prompt_action,
  new_custom_prompt_id, next_custom_prompt_name, prompt_catalogue, prompts_dialog_dirty, prompts_save_problem,
} from "./prompts.js";
import { ui } from "./state.js";

const settings = () => ui.settings ?? {};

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
  if (ui.activePromptTemplate) ui.promptDrafts.set(ui.activePromptTemplate, $("meeting-prompt-template").value);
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
    const editing = action.id === ui.activePromptTemplate;
    // The row's own button opens its prompt in the editor; a custom prompt's name field
    // stands beside it, since no control may sit inside a button.
    const description = el("span", { class: "prompt-row-description", text: action.description });
    let text;
    if (action.custom) {
      const name = el("input", {
        type: "text", class: "prompt-row-name", maxlength: "40", placeholder: "Name this prompt", "aria-label": "Prompt name",
      });
      name.value = action.name;
      text = el("div", { class: "prompt-row-text" }, [name, el("button", {
        type: "button", class: "prompt-row-open", "aria-current": editing ? "true" : "false",
        title: `Edit ${action.label} prompt`,
      }, [description])]);
    } else {
      text = el("button", {
        type: "button", class: "prompt-row-text prompt-row-open", "aria-current": editing ? "true" : "false",
        title: `Edit ${action.label} prompt`,
      }, [el("strong", { class: "prompt-row-label", text: action.label }), description]);
    }
    const move = (dir, text, label, disabled) => el("button", {
      type: "button", class: "icon-button tiny", "data-move": dir, "aria-label": `${label} ${action.label} ${dir}`,
      text, disabled,
    });
    return el("div", { class: editing ? "prompt-row editing" : "prompt-row", "data-action-id": action.id }, [
      checkbox,
      text,
      el("div", { class: "prompt-row-tools" }, [
        action.custom ? el("button", { type: "button", class: "icon-button tiny", "data-delete": "true",
          "aria-label": `Delete ${action.label}`, text: "✕" }) : null,
        move("up", "▲", "Move", index === 0),
        move("down", "▼", "Move", index === actions.length - 1),
      ]),
    ]);
  });
  // The focused control keeps the focus across the re-render (a name being typed also its
  // caret); a move button that is now disabled hands it to its row's other one.
  const list = $("action-settings-list");
  const focused = list.contains(document.activeElement) ? document.activeElement : null;
  const focusedId = focused?.closest(".prompt-row")?.dataset.actionId;
  const part = focused && PROMPT_ROW_PARTS.find((selector) => focused.matches(selector));
  const caret = focused?.classList.contains("prompt-row-name") ? [focused.selectionStart, focused.selectionEnd] : null;
  replace_children(list, rows);
  if (!focusedId || !part) return;
  const row = list.querySelector(`[data-action-id="${CSS.escape(focusedId)}"]`);
  const target = [part, "[data-move]:not(:disabled)", ".prompt-row-open"].map((selector) => row?.querySelector(selector))
    .find((node) => node && !node.disabled);
  target?.focus();
  if (caret && target?.classList.contains("prompt-row-name")) target.setSelectionRange(...caret);
}

const PROMPT_ROW_PARTS = [".prompt-row-name", ".prompt-row-check", ".prompt-row-open", "[data-delete]",
  "[data-move=up]", "[data-move=down]"];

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
    await update_settings(updates);
  } catch (error) {
    show_toast(`Could not save meeting actions: ${error_text(error)}`, "error");
    return;
  }
  $("action-settings-dialog").close();
  show_toast("Meeting actions saved.");
}

// ---- wiring

export function wire_handlers() {
  // Drafts follow the settings while the dialog is closed; an open dialog keeps the user's.
  on("settings-changed", () => {
    if (!$("action-settings-dialog").open) fill_prompt_drafts();
  });
  const list = $("action-settings-list");
  list.addEventListener("click", on_prompt_row_click);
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
