// The meeting list (search, filters, day groups), Home's recent meetings, the selection and
// the stage that shows one meeting: header, processing banner and progress, recovery
// banner, player and highlights; retry and cancel of processing, and the follow-up of the
// core's processing events.
//
// A meeting on the stage moves "recording" -> "processing" -> "ready", or to "recorded"
// when processing fails or is cancelled ("interrupted" comes from start-up repair).
// `processing` is set only by this page's own stop (recording.js) and `retry_transcription`,
// and cleared by their replies or by an error, cancel or state event for that meeting.
//
// The parts drawn on the stage (the recording's console and notices, the transcript, the
// notes) follow "stage-drawn"; this module imports none of them.

import { convertFileSrc, invoke } from "/assets/bridge.js";
import { $, el, icon, redraw_keeping_focus, replace_children, set_text, show } from "./dom.js";
import { emit } from "./events.js";
import { keep_focus } from "./focus.js";
import { format_duration, format_meeting_date } from "./format.js";
import { announce_processing, notify_system, show_page, show_toast } from "./frame.js";
import { error_text } from "./frame_rules.js";
import { drop_lazy_list, lazy_list, lazy_list_of } from "./lazy_list.js";
import { wire_handlers as wire_stage_fit } from "./stage_fit.js";
import { selected_meeting, ui } from "./state.js";
import {
  LOADING_MEETINGS, PAUSED_COPY, empty_list_text, filter_key, has_audio, has_notes, is_meeting_processing,
  is_memory_blocked, keep_search_texts, meeting_list_rows, meeting_search_text, meeting_status_chip,
  meeting_count_text, model_chip_label, next_playback_rate, progress_announcement, progress_copy, progress_percent, recovery_view,
  selection_after_reload, status_label,
} from "./meeting_view.js";

const FILTERS = ["all", "notes", "highlights"];
const RECENT_COUNT = 4;
// The search texts of a list are made at its first search, in slices of this many
// milliseconds, so that a long list never holds the page while the user types.
const SLICE_MS = 12;

// The list's rows as last drawn; a render with the same rows redraws only those on screen.
let drawnRows = null;
// The list whose search texts are all made, and the number of searches asked for (a
// newer one makes an older one give up).
let searchReadyFor = null;
let searchRequests = 0;
// Lists asked for, and the last of them taken. Replies may come back out of order: a
// list asked for earlier may have been read before a change that a later one holds.
let listsAsked = 0;
let listTaken = 0;
// The refresh of `refresh_meetings_together` under way, and the one waiting for it
// ({ ids, done }; none once it has begun).
let refreshRunning = Promise.resolve();
let refreshWaiting = null;

// ---- selection

export function select_meeting(id) {
  const next = id ?? null;
  if (next === ui.selectedId) return;
  reset_meeting_view(next);
  ui.selectedId = next;
}

export function reset_meeting_view(id) {
  ui.transcriptSearch = { open: false, meetingId: id, query: "", replacement: "", index: 0 };
  ui.activeMeetingTab = "transcript";
  ui.editingSummary = null;
  ui.editingNote = null;
  for (const field of ["transcript-search-input", "transcript-replace-input"]) {
    $(field).value = "";
  }
  set_text($("summary-save-state"), "");
  set_processing_banner({ copy: "Preparing this meeting…", percent: 0, cancelEnabled: true });
  emit("meeting-selected", { id });
}

// The processing banner's parts; only the given ones change.
export function set_processing_banner({ percent, copy, cancelEnabled, visible } = {}) {
  if (percent !== undefined) $("processing-progress-bar").style.width = `${percent}%`;
  if (copy !== undefined) set_text($("processing-copy"), copy);
  if (cancelEnabled !== undefined) $("cancel-processing-button").disabled = !cancelEnabled;
  if (visible !== undefined) show($("processing-banner"), visible);
}

// ---- loading

// Recordings the core ended and told of, whose end the library could not store (a full
// disk): listed as "recording" until the next start repairs them, shown as they ended.
// Only the end is laid over the listed record: what the library stores of the meeting
// afterwards (a new title) shows.
const endedUnstored = new Map();

function take_meetings(meetings) {
  for (const [id, end] of endedUnstored) {
    const at = meetings.findIndex((meeting) => meeting.id === id);
    if (at >= 0 && meetings[at].status === "recording") meetings[at] = { ...meetings[at], ...end };
    else endedUnstored.delete(id);
  }
  ui.meetings = meetings;
  ui.meetingsLoaded = true;
  keep_search_texts(meetings);
}

// The core's list. A first fetch that fails ends the loading state all the same: the
// library is then shown as empty, beside the failure's toast.
async function fetch_meetings() {
  const asked = ++listsAsked;
  try {
    const meetings = await invoke("list_meetings");
    if (asked < listTaken) return;
    listTaken = asked;
    take_meetings(meetings);
  } catch (error) {
    if (!ui.meetingsLoaded) {
      ui.meetingsLoaded = true;
      render_meeting_list();
      render_meeting_stage();
    }
    throw error;
  }
}

async function prepare_search_texts(meetings) {
  let started = performance.now();
  for (const meeting of meetings) {
    if (meetings !== ui.meetings) return false;
    meeting_search_text(meeting);
    if (performance.now() - started > SLICE_MS) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      started = performance.now();
    }
  }
  if (meetings !== ui.meetings) return false;
  searchReadyFor = meetings;
  return true;
}

export async function reload_meetings(id = null) {
  await fetch_meetings();
  select_meeting(selection_after_reload(ui.meetings, ui.selectedId, id));
  // The rows need nothing of the selected meeting's: they show while its segments come.
  render_meeting_list();
  await load_selected_segments();
  render_meeting_stage();
}

export async function refresh_meetings(id = null) {
  await fetch_meetings();
  let reset = false;
  const listed = ui.meetings.some((meeting) => meeting.id === ui.selectedId);
  if (ui.selectedId != null && !listed && ui.activeMeeting?.id !== ui.selectedId) {
    select_meeting(ui.meetings[0]?.id ?? null);
    reset = true;
  }
  render_meeting_list();
  // An event about another meeting leaves the stage as it is.
  if (!reset && id != null && id !== ui.selectedId) return;
  await load_selected_segments();
  render_meeting_stage();
}

export async function load_selected_segments() {
  const id = ui.selectedId;
  if (id == null) return;
  try {
    ui.transcriptSegments.set(id, await invoke("get_meeting_transcript_segments", { id }));
  } catch {
    ui.transcriptSegments.delete(id);
  }
}

export async function open_meeting(id) {
  if (ui.recording && ui.activeMeeting?.id === id) {
    show_page("recording");
    render_meeting_stage();
    return;
  }
  select_meeting(id);
  show_page("meetings");
  await load_selected_segments();
  render_meeting_list();
  render_meeting_stage();
}

export function show_new_meeting() {
  show_page(ui.recording ? "recording" : "home");
  render_meeting_stage();
}

export function open_meetings_page() {
  const selected = selected_meeting();
  if (!selected || selected.status === "recording") {
    const first = ui.meetings.find((meeting) => meeting.status !== "recording");
    if (first) return open_meeting(first.id);
  }
  show_page("meetings");
  render_meeting_stage();
  return undefined;
}

// ---- list

const chip_of = (chip) => (chip ? el("span", { class: `list-chip tone-${chip.tone}`, text: chip.label }) : null);
const chip_element = (meeting) => chip_of(meeting_status_chip(meeting, ui));

function duration_text(meeting) {
  return meeting.status === "recording" ? "live" : format_duration(meeting.duration_seconds);
}

// What a list row shows; a row is drawn again only when this changed.
function row_view(meeting) {
  const chip = meeting_status_chip(meeting, ui);
  const view = {
    id: meeting.id,
    title: meeting.title,
    meta: `${format_meeting_date(meeting.started_at, true)} · ${duration_text(meeting)}`,
    notes: has_notes(meeting),
    chip,
    selected: meeting.id === ui.selectedId,
  };
  view.key = [view.id, view.title, view.meta, view.notes, chip?.label, chip?.tone, view.selected].join("\u0001");
  return view;
}

const drawnViews = new WeakMap(); // row element -> the key of what it shows

function meeting_row(view) {
  const row = el("button", {
    type: "button",
    class: view.selected ? "meeting-row active" : "meeting-row",
    "data-meeting-id": view.id,
    "aria-current": view.selected ? "true" : null,
  }, [
    el("span", { class: "meeting-row-title", dir: "auto", text: view.title }),
    el("span", { class: "meeting-row-meta", text: view.meta }),
    view.notes ? el("span", { class: "meeting-row-notes", title: "Has notes" }, [icon("notes", { label: "Has notes" })]) : null,
    chip_of(view.chip),
  ]);
  drawnViews.set(row, view.key);
  return row;
}

function same_rows(a, b) {
  if (!a || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) {
    if (a[i].group !== b[i].group || a[i].meeting?.id !== b[i].meeting?.id) return false;
  }
  return true;
}

const row_element = (row) => (row.group !== undefined
  ? el("h3", { class: "meeting-group", text: row.group })
  : meeting_row(row_view(row.meeting)));

export function render_meeting_list() {
  const count = meeting_count_text(ui.meetings, ui.meetingsLoaded);
  set_text($("meeting-count"), count);
  set_text($("meetings-list-count"), count);
  const current = filter_key(ui.meetingFilter);
  for (const key of FILTERS) {
    const chip = $(`filter-${key}`);
    chip.classList.toggle("active", key === current);
    chip.setAttribute("aria-pressed", key === current ? "true" : "false");
  }
  render_recent_meetings();
  const rows = meeting_list_rows(ui.meetings, ui.query, ui.meetingFilter);
  const list = $("meeting-list");
  // A row with the focus (opened by Enter, say) keeps it when the list is drawn again.
  redraw_keeping_focus(list, "data-meeting-id", () => draw_rows(list, rows), ["meeting-search"]);
}

// Draws the rows: again only where they changed when they are the rows drawn last, else
// anew (with the focused row, if still listed, drawn at once).
function draw_rows(list, rows) {
  if (rows.length === 0) {
    drop_lazy_list(list);
    drawnRows = null;
    replace_children(list, el("p", {
      class: "meeting-list-empty", text: empty_list_text(ui.query, ui.meetingFilter, ui.meetingsLoaded),
    }));
    return;
  }
  const drawnList = same_rows(drawnRows, rows) ? lazy_list_of(list) : null;
  drawnRows = rows;
  if (drawnList) {
    // Those on screen are drawn again only where their status, selection or texts changed.
    drawnList.redraw(drawnList.drawn().filter((i) => rows[i].meeting !== undefined
      && drawnViews.get(drawnList.element(i)) !== row_view(rows[i].meeting).key));
    return;
  }
  const focused = list.contains(document.activeElement)
    ? document.activeElement.closest("[data-meeting-id]")?.dataset.meetingId : undefined;
  const drawn = lazy_list(list, rows.length, (i) => row_element(drawnRows[i]), {
    eager: 40,
    block: 40,
    estimate: 58,
    keep: (block) => block.contains(document.activeElement),
  });
  if (focused !== undefined) drawn.reveal(rows.findIndex((row) => row.meeting?.id === focused));
}

// Typing in the search: at once when the list's search texts are made, else once they
// are (in slices), unless the user typed on meanwhile.
async function search_meetings() {
  const request = ++searchRequests;
  const meetings = ui.meetings;
  if (String(ui.query).trim() !== "" && searchReadyFor !== meetings) {
    await prepare_search_texts(meetings);
    if (request !== searchRequests || meetings !== ui.meetings) return;
  }
  render_meeting_list();
}

export function render_recent_meetings() {
  const list = $("home-recent-list");
  const recent = ui.meetings.slice(0, RECENT_COUNT);
  show($("view-all-meetings-button"), recent.length > 0);
  if (!ui.meetingsLoaded) {
    replace_children(list, el("div", { class: "recent-empty" }, [el("p", { text: LOADING_MEETINGS })]));
    return;
  }
  if (recent.length === 0) {
    replace_children(list, el("div", { class: "recent-empty" }, [
      el("strong", { text: "No meetings yet" }),
      el("p", { text: "Recorded and imported meetings collect here, grouped by day." }),
    ]));
    return;
  }
  redraw_keeping_focus(list, "data-meeting-id", () => replace_children(list, recent.map((meeting) => el("button", {
    type: "button", class: "recent-row", "data-meeting-id": meeting.id,
  }, [
    el("span", { class: "recent-date", text: format_meeting_date(meeting.started_at, true) }),
    el("span", { class: "recent-title", dir: "auto", text: meeting.title }),
    chip_element(meeting) ?? el("span", { class: "list-chip-empty" }),
    el("span", { class: "recent-duration", text: duration_text(meeting) }),
    icon("chevron-right"),
  ]))), ["view-all-meetings-button"]);
}

// ---- stage

function is_being_recorded(meeting) {
  return ui.recording && ui.activeMeeting?.id === meeting.id;
}

export function render_meeting_stage() {
  for (const id of ["new-meeting-button", "meetings-empty-new-button"]) $(id).disabled = ui.recording;

  const meeting = selected_meeting();
  // While the list loads, the layout stands with its list saying so.
  const any = ui.meetings.length > 0 || !ui.meetingsLoaded;
  show($("meetings-empty"), !any);
  show($("meetings-layout"), any);
  show($("meeting-stage"), meeting !== null);
  show($("meeting-stage-empty"), ui.meetings.length > 0 && meeting === null);
  if (meeting) render_stage_meeting(meeting);
  emit("stage-drawn", { meeting });
}

function render_stage_meeting(meeting) {
  const processing = is_meeting_processing(meeting, ui);
  const title = $("meeting-title");
  if (document.activeElement !== title && title.value !== meeting.title) title.value = meeting.title ?? "";
  set_text($("meeting-date"), format_meeting_date(meeting.started_at, false));
  set_text($("meeting-duration"), `${format_duration(meeting.duration_seconds)} audio`);
  show($("meeting-tracks"), Boolean(meeting.microphone_path && meeting.system_audio_path));
  const model = $("meeting-model");
  set_text(model, model_chip_label(meeting.transcription_model));
  show(model, String(meeting.transcript ?? "").trim() !== "");
  const status = processing ? "processing" : meeting.status;
  const chip = $("meeting-status");
  set_text(chip, status_label(status));
  chip.className = `status-chip ${status}`;

  render_highlights(meeting);

  show($("processing-banner"), processing);
  if (!processing) $("cancel-processing-button").disabled = false;
  const recordingThis = is_being_recorded(meeting);
  $("export-meeting-button").disabled = recordingThis;
  $("delete-meeting-button").disabled = recordingThis;

  const audio = has_audio(meeting);
  const retranscribe = $("retranscribe-meeting-button");
  retranscribe.disabled = recordingThis || ui.recording || ui.processing || meeting.status === "processing" || !audio;
  let tip = "";
  if (!audio) {
    tip = meeting.status === "ready"
      ? "The source audio was removed by your storage setting."
      : "There is no source audio to transcribe.";
  }
  retranscribe.title = tip;
  const reveal = $("reveal-meeting-folder-button");
  reveal.disabled = !audio;

  const textOnly = meeting.status === "ready" && !audio;
  show($("meeting-text-only"), textOnly);
  show($("audio-removed-notice"), textOnly && ui.settings?.delete_audio_after_transcript !== true);

  render_recovery_banner(meeting);
  render_player(meeting, reveal);
}

function render_recovery_banner(meeting) {
  const view = recovery_view(meeting);
  show($("recovery-banner"), view !== null);
  if (!view) return;
  set_text($("recovery-title"), view.title);
  set_text($("recovery-copy"), view.copy);
  show($("retry-processing-button"), view.retry);
  show($("load-model-anyway-button"), view.loadAnyway);
  show($("memory-override-copy"), view.loadAnyway);
  // Neither starts anything while a retry of the page's own runs or a recording does.
  $("retry-processing-button").disabled = ui.processing || ui.recording;
  $("load-model-anyway-button").disabled = ui.processing || ui.recording;
}

function render_player(meeting, reveal) {
  const row = $("playback-row");
  const audio = $("meeting-audio");
  if (meeting.mixed_audio_path && meeting.status !== "processing") {
    show(row, true);
    const src = convertFileSrc(meeting.mixed_audio_path);
    if (audio.getAttribute("src") !== src) {
      audio.setAttribute("src", src);
      audio.defaultPlaybackRate = ui.playbackRate;
      audio.playbackRate = ui.playbackRate;
    }
    reveal.title = meeting.microphone_path || meeting.system_audio_path
      ? "Playback is the mixed track. The microphone and system tracks are stored separately."
      : "Imported audio. The original file is kept in the meeting folder.";
  } else {
    show(row, false);
    if (reveal) reveal.title = "";
    if (audio.hasAttribute("src")) {
      audio.pause();
      audio.removeAttribute("src");
      audio.load();
    }
  }
}

export function render_highlights(meeting) {
  const seconds = Array.isArray(meeting?.highlights) ? meeting.highlights : [];
  show($("highlights-row"), seconds.length > 0);
  // The row may show fewer chips than there are: the count says how many.
  set_text($("highlights-count"), String(seconds.length));
  const playable = Boolean(meeting?.mixed_audio_path) && meeting.status !== "processing" && !ui.recording;
  const list = $("highlights-list");
  redraw_keeping_focus(list, "data-seconds", () => replace_children(list, seconds.map((second) => {
    const text = `✦ ${format_duration(second)}`;
    if (!playable) return el("span", { class: "highlight-chip", text });
    return el("button", {
      type: "button", class: "highlight-chip", "data-seconds": String(second),
      "aria-label": `Play highlight at ${format_duration(second)}`, text,
    });
  })), ["meeting-audio"]);
}

// ---- retry and cancel

export async function retry_transcription(allow = false) {
  const meeting = selected_meeting();
  if (!meeting || ui.processing || ui.recording) return;
  if (allow && !is_memory_blocked(meeting)) return;
  ui.processing = true;
  ui.processingMeetingId = meeting.id;
  ui.reportedProcessing.delete(meeting.id);
  set_processing_banner({ percent: 3, cancelEnabled: true, copy: "Preparing both source tracks…" });
  // The list row says what the stage says: transcribing.
  render_meeting_list();
  render_meeting_stage();
  // The banner's Retranscribe went with the banner: its Cancel stands there now.
  keep_focus("cancel-processing-button");
  try {
    const reply = await invoke("retry_meeting_processing", { id: meeting.id, allowLowMemory: allow });
    ui.processing = false;
    ui.processingMeetingId = null;
    await reload_meetings(reply.id).catch((error) => show_toast(error_text(error), "error"));
    show_toast(reply.status === "ready"
      ? "Transcription is ready."
      : "The audio is safe, but transcription still needs attention.");
  } catch (error) {
    ui.processing = false;
    ui.processingMeetingId = null;
    show_toast(error_text(error), "error");
    await reload_meetings(meeting.id).catch(() => {});
  }
  // The banner (and its Cancel) went when the transcription ended.
  keep_focus("retry-processing-button", "meeting-more-button");
}

export async function cancel_processing_flow() {
  const meeting = selected_meeting();
  let id = null;
  if (meeting?.status === "processing") id = meeting.id;
  else if (ui.processing) id = ui.processingMeetingId;
  if (id == null) return;
  const cancel = $("cancel-processing-button");
  cancel.disabled = true;
  try {
    if (await invoke("cancel_meeting_processing", { id })) {
      set_text($("processing-copy"), "Cancelling after the current audio chunk…");
    } else {
      set_text($("processing-copy"), "Processing has already finished.");
      cancel.disabled = false;
    }
  } catch (error) {
    cancel.disabled = false;
    show_toast(error_text(error), "error");
  }
}

// ---- core events

// The page's own stop or retry is over as far as the events tell; the start button and
// the sidebar follow at once, whatever meeting the stage shows.
function clear_processing() {
  ui.processing = false;
  ui.processingMeetingId = null;
  emit("processing-ended");
}

const progress_shown = (meetingId) => meetingId == null || meetingId === ui.selectedId
  || (ui.processing && meetingId === ui.processingMeetingId);

export function on_processing_progress(payload) {
  const { meetingId = null, phase = "", processedSeconds = 0, totalSeconds = 0 } = payload ?? {};
  const id = meetingId ?? ui.meetings.find((meeting) => meeting.status === "processing")?.id ?? null;
  const shown = progress_shown(meetingId);
  if (shown) announce_processing(phase, progress_announcement(phase));
  if (phase === "paused") {
    if (shown) set_text($("processing-copy"), PAUSED_COPY);
    return;
  }
  const percent = progress_percent(processedSeconds, totalSeconds);
  if (id != null) {
    const previous = ui.jobProgress.get(id)?.percent ?? -1;
    ui.jobProgress.set(id, { percent, phase });
    emit("job-progress");
    if (Math.trunc(previous) !== Math.trunc(percent)) render_meeting_list();
  }
  if (shown) {
    $("processing-progress-bar").style.width = `${percent}%`;
    set_text($("processing-copy"), progress_copy(phase, processedSeconds, totalSeconds));
  }
}

export function on_processing_error(payload) {
  const id = payload?.meetingId ?? null;
  if (id != null) ui.jobProgress.delete(id);
  if (id != null && id === ui.processingMeetingId) clear_processing();
  const message = payload?.message || "The audio was saved, but transcription could not finish.";
  if (id != null) ui.reportedProcessing.add(id);
  announce_processing("error", message);
  show_toast(message, "error");
  notify_system("Transcription needs attention", message);
  $("cancel-processing-button").disabled = false;
  emit("jobs-changed");
}

export async function on_processing_cancelled(payload) {
  const id = payload?.meetingId ?? null;
  if (id != null) ui.jobProgress.delete(id);
  if (id == null || id === ui.processingMeetingId) clear_processing();
  $("cancel-processing-button").disabled = false;
  if (id != null) ui.reportedProcessing.add(id);
  const text = "Transcription cancelled. The source audio is safe.";
  announce_processing("cancelled", text);
  show_toast(text);
  await refresh_meetings(id).catch(() => {});
  emit("jobs-changed");
}

// Meetings this page saw being processed: the list may not have caught up with the
// "processing" state when the "ready" one arrives.
const processingSeen = new Set();

// Refreshes asked for while one runs share the next (`refresh_meetings_together`):
// start-up may move the folders of many meetings at once, one event each. That refresh
// reads the list after all of them arrived, so it holds every change they tell of.
function refresh_meetings_together(id) {
  if (refreshWaiting) {
    refreshWaiting.ids.add(id);
    return refreshWaiting.done;
  }
  const waiting = { ids: new Set([id]) };
  waiting.done = refreshRunning.catch(() => {}).then(() => {
    refreshWaiting = null;
    // The stage is drawn again when one of them is on it.
    return refresh_meetings(waiting.ids.has(ui.selectedId) ? ui.selectedId : id);
  });
  refreshWaiting = waiting;
  refreshRunning = waiting.done;
  return waiting.done;
}

export async function on_meeting_state_changed(meeting) {
  if (!meeting?.id) return;
  const before = ui.meetings.find((entry) => entry.id === meeting.id);
  const wasProcessing = before?.status === "processing" || processingSeen.has(meeting.id);
  // A listed meeting in the same state, with no processing of it in view, has new
  // stored fields only (its folder moved, say): the list and the stage take them, and
  // no job changed.
  const sameState = before && !wasProcessing && before.status === meeting.status && meeting.status !== "processing"
    && !ui.jobProgress.has(meeting.id) && meeting.id !== ui.processingMeetingId;
  if (sameState) {
    await refresh_meetings_together(meeting.id).catch(() => {});
    return;
  }
  if (meeting.status === "processing") processingSeen.add(meeting.id);
  else processingSeen.delete(meeting.id);
  if (before?.status === "recording" && meeting.status !== "recording") {
    const { status, ended_at, duration_seconds, processing_error } = meeting;
    endedUnstored.set(meeting.id, { status, ended_at, duration_seconds, processing_error });
  }
  if (wasProcessing && meeting.status === "ready") {
    notify_system("Transcript ready", meeting.title || "The meeting transcript is ready.");
  }
  if (meeting.status !== "processing") {
    ui.jobProgress.delete(meeting.id);
    if (meeting.id === ui.processingMeetingId) clear_processing();
  }
  await refresh_meetings(meeting.id).catch(() => {});
  // An imported meeting opens as soon as its processing starts.
  if (!before && ui.importing && !ui.recording && ui.editingSummary == null && ui.editingNote == null) {
    await open_meeting(meeting.id);
  }
  emit("jobs-changed");
}

// ---- wiring

export function wire_handlers() {
  wire_stage_fit();
  for (const id of ["nav-home", "new-meeting-button", "meetings-empty-new-button"]) {
    $(id).addEventListener("click", () => show_new_meeting());
  }
  for (const id of ["nav-meetings", "view-all-meetings-button"]) $(id).addEventListener("click", () => open_meetings_page());
  $("sidebar-recording-button").addEventListener("click", () => {
    show_page("recording");
    render_meeting_stage();
  });
  $("meeting-search").addEventListener("input", (event) => {
    ui.query = event.target.value;
    search_meetings();
  });
  for (const key of FILTERS) {
    $(`filter-${key}`).addEventListener("click", () => {
      ui.meetingFilter = key;
      render_meeting_list();
    });
  }
  for (const id of ["meeting-list", "home-recent-list"]) {
    $(id).addEventListener("click", (event) => {
      const row = event.target.closest("[data-meeting-id]");
      if (row) open_meeting(row.dataset.meetingId);
    });
  }
  $("playback-speed-button").addEventListener("click", () => {
    ui.playbackRate = next_playback_rate(ui.playbackRate);
    const audio = $("meeting-audio");
    audio.defaultPlaybackRate = ui.playbackRate;
    audio.playbackRate = ui.playbackRate;
    const text = `${ui.playbackRate}×`;
    const button = $("playback-speed-button");
    set_text(button, text);
    button.setAttribute("aria-label", `Playback speed ${text}`);
  });
  $("retry-processing-button").addEventListener("click", () => retry_transcription(false));
  $("load-model-anyway-button").addEventListener("click", () => retry_transcription(true));
  $("cancel-processing-button").addEventListener("click", () => cancel_processing_flow());
}
