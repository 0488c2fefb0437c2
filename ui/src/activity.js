// The Activity page: the core's processing jobs, running and queued ones apart from the
// finished ones, with the progress of a running transcription; cancel, retry, restart,
// open the meeting, clear the finished rows; the sidebar item's badge.

import { invoke } from "/assets/bridge.js";
import { $, can_focus, el, focus_heading, icon, redraw_keeping_focus, replace_children, set_text, show } from "./dom.js";
import { on } from "./events.js";
import { show_page, show_toast } from "./frame.js";
import { error_text } from "./frame_rules.js";
import { open_meeting, retry_transcription } from "./meetings.js";
import { ui } from "./state.js";
import {
  EMPTY_ACTIVE, EMPTY_FINISHED, can_clear_finished, cleared_text, is_active_job, job_row_view, jobs_badge,
  visible_jobs,
} from "./activity_rules.js";

// A rejection reaches the caller: the Activity item shows it, the event handlers ignore it.
export async function load_jobs() {
  ui.jobs = visible_jobs(await invoke("list_processing_jobs"));
  render_jobs();
}

// Background jobs refresh after events; their failures never reach the user from here.
const reload_quietly = () => load_jobs().catch(() => {});

export async function open_activity() {
  show_page("activity");
  try {
    await load_jobs();
  } catch (error) {
    $("jobs-list").textContent = "Background jobs could not be loaded.";
    show_toast(`Could not load background jobs: ${error_text(error)}`, "error");
  }
}

function job_row(job) {
  const view = job_row_view(job, ui.meetings, ui.jobProgress);
  const mark = icon(view.icon.name, { className: `icon job-icon tone-${view.icon.tone}${view.icon.spin ? " spin" : ""}` });
  const title = el("button", { class: `job-title${view.meetingId ? "" : " unlisted"}`, type: "button", dir: "auto", text: view.title });
  if (view.meetingId) title.addEventListener("click", () => open_meeting(view.meetingId));
  else title.setAttribute("aria-disabled", "true");
  const body = el("div", { class: "job-body" }, [title, el("span", { class: "job-line", text: view.line })]);
  if (view.percent !== null) {
    const bar = el("span", { class: "progress-bar" });
    bar.style.width = `${view.percent}%`;
    body.append(el("div", { class: "progress job-progress", "aria-hidden": "true" }, [bar]));
  }
  if (view.note) body.append(el("p", { class: "job-note", text: view.note }));
  if (view.error) body.append(el("p", { class: "job-error", text: view.error }));
  const actions = el("div", { class: "job-actions" });
  for (const action of view.actions) {
    const label = { cancel: "Cancel", retry: "Retry", restart: "Restart" }[action];
    const button = el("button", { class: "button secondary small", type: "button", "data-job-action": action, text: label });
    button.addEventListener("click", () => (action === "cancel" ? cancel_job(job) : retry_job(job)));
    actions.append(button);
  }
  return el("div", {
    class: `job-row${view.attention ? " needs-attention" : ""}`, role: "listitem", "data-job-id": job.id,
  }, [mark, body, actions]);
}

export function render_jobs() {
  const active = ui.jobs.filter(is_active_job);
  const finished = ui.jobs.filter((job) => !is_active_job(job));
  const badge = jobs_badge(ui.jobs);
  set_text($("jobs-badge"), badge.text);
  $("jobs-badge").classList.toggle("live", badge.count > 0);
  $("open-jobs-button").setAttribute("aria-label", badge.label);
  show($("clear-finished-jobs-button"), can_clear_finished(finished));
  fill_jobs_list($("jobs-list"), active, EMPTY_ACTIVE);
  fill_jobs_list($("jobs-finished-list"), finished, EMPTY_FINISHED);
}

// A list while it has rows; its empty line is no list item, so then it is no list. A
// row's button with the focus keeps it when the row is drawn again.
function fill_jobs_list(list, jobs, empty_text) {
  if (jobs.length > 0) list.setAttribute("role", "list");
  else list.removeAttribute("role");
  redraw_keeping_focus(list, "data-job-id", () => replace_children(list,
    jobs.length > 0 ? jobs.map(job_row) : [el("p", { class: "jobs-empty", text: empty_text })]), ["open-jobs-button"]);
}

async function cancel_job(job) {
  try {
    await invoke("cancel_meeting_processing", { id: job.meeting_id });
  } catch (error) {
    show_toast(`Could not cancel that job: ${error_text(error)}`, "error");
  }
  await reload_quietly();
}

async function retry_job(job) {
  try {
    await open_meeting(job.meeting_id);
    await retry_transcription(false);
  } catch (error) {
    show_toast(`Could not retry that job: ${error_text(error)}`, "error");
  }
  await reload_quietly();
}

export async function clear_finished_jobs() {
  const button = $("clear-finished-jobs-button");
  const hadFocus = document.activeElement === button;
  try {
    const count = Number(await invoke("clear_finished_jobs")) || 0;
    await reload_quietly();
    // The button hides with the rows it cleared: the focus stays in their panel.
    if (hadFocus && !can_focus(button)) focus_heading($("jobs-finished-title"));
    show_toast(cleared_text(count));
  } catch (error) {
    show_toast(`Could not clear the job list: ${error_text(error)}`, "error");
  }
}

export function wire_handlers() {
  on("jobs-changed", () => reload_quietly());
  on("job-progress", () => render_jobs());
  $("open-jobs-button").addEventListener("click", () => open_activity());
  $("clear-finished-jobs-button").addEventListener("click", clear_finished_jobs);
}
