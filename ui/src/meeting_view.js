// What the meeting list and the stage show, computed from plain values: day groups, status
// chips, search and filters, processing progress, the recovery banner and the selection
// after the list changed. No DOM access here, so node can test it.

import { format_duration } from "./format.js";
import { MEDIUM_MODEL_ID, QUALITY_MODEL_ID } from "./model_view.js";

// ---- statuses

const STATUS_LABELS = {
  recording: "Recording",
  processing: "Transcribing",
  ready: "Ready",
  recorded: "Audio saved",
  interrupted: "Recovered",
};

export function status_label(status) {
  return STATUS_LABELS[status] ?? status;
}

// True while the core processes the meeting, or while this page's own stop or retry of it
// is awaited (the status may still read "recording" or "recorded" then).
export function is_meeting_processing(meeting, state) {
  if (!meeting) return false;
  return meeting.status === "processing"
    || (Boolean(state.processing) && state.processingMeetingId === meeting.id);
}

export const MEMORY_REFUSAL_PREFIX = "Startup memory check blocked transcription.";

export function is_memory_blocked(meeting) {
  return Boolean(meeting)
    && (meeting.status === "recorded" || meeting.status === "interrupted")
    && typeof meeting.processing_error === "string"
    && meeting.processing_error.startsWith(MEMORY_REFUSAL_PREFIX);
}

// The small chip of a list row: { label, tone } or null.
export function meeting_status_chip(meeting, state) {
  if (meeting.status === "recording") return { label: "Recording", tone: "live" };
  if (is_meeting_processing(meeting, state)) {
    const job = (state.jobs ?? []).find(
      (entry) => entry.meeting_id === meeting.id && entry.kind === "transcription");
    if (job?.status === "queued") return { label: "Queued", tone: "muted" };
    const progress = state.jobProgress?.get(meeting.id);
    if (progress && Number.isFinite(progress.percent)) {
      return { label: `Transcribing ${Math.trunc(progress.percent)}%`, tone: "accent" };
    }
    return { label: "Transcribing", tone: "accent" };
  }
  if (meeting.status === "recorded" || meeting.status === "interrupted") {
    return { label: "Needs attention", tone: "warm" };
  }
  return null;
}

// ---- day groups

// Each group from the local midnight that many calendar days back (a day of 23 or 25
// hours at a clock change is still one day); older than the last is "Earlier".
const DAY_GROUPS = [["Today", 0], ["Yesterday", 1], ["This week", 6], ["This month", 30]];

// The groups with the time each starts at, for the day of `now`: a list of thousands of
// meetings is grouped by comparing numbers, with no dates made per meeting.
function day_group_starts(now) {
  return DAY_GROUPS.map(([label, days]) => [label, new Date(now.getFullYear(), now.getMonth(), now.getDate() - days).getTime()]);
}

function day_group_of(startedAt, starts) {
  const parsed = typeof startedAt === "string" ? Date.parse(startedAt) : NaN;
  // A time later than now is "Today"; one that does not parse, "Earlier".
  for (const [label, start] of starts) if (parsed >= start) return label;
  return "Earlier";
}

export const day_group_label = (startedAt, now = new Date()) => day_group_of(startedAt, day_group_starts(now));

// ---- search and filters

export function has_notes(meeting) {
  const notes = meeting.local_notes;
  if (!notes || typeof notes !== "object") return false;
  return Object.values(notes).some((value) => typeof value === "string" && value.trim() !== "");
}

export const meeting_filters = {
  all: () => true,
  notes: (meeting) => has_notes(meeting),
  highlights: (meeting) => Array.isArray(meeting.highlights) && meeting.highlights.length > 0,
};

export function filter_key(key) {
  return Object.hasOwn(meeting_filters, key) ? key : "all";
}

// What the search looks in: title, transcript, summary and every note, joined by blanks,
// in lower case. Made once per meeting record; a list reloaded after an event brings new
// records with the same texts, so the text is also kept by meeting id while those texts
// stay the same (comparing them is far cheaper than lowering them again).
const searchTextOf = new WeakMap(); // meeting record -> text
const searchTexts = new Map(); // meeting id -> { parts, text }

function search_parts(meeting) {
  const notes = meeting.local_notes && typeof meeting.local_notes === "object"
    ? Object.values(meeting.local_notes)
    : [];
  return [meeting.title, meeting.transcript, meeting.summary, ...notes]
    .map((part) => (typeof part === "string" ? part : ""));
}

// The record's texts as they were when its text was made (the page changes a record's
// transcript after an edit, never its notes in place).
const same_record_texts = (made, meeting) => made.title === meeting.title && made.transcript === meeting.transcript
  && made.summary === meeting.summary && made.notes === meeting.local_notes;

export function meeting_search_text(meeting) {
  const made = searchTextOf.get(meeting);
  if (made && same_record_texts(made, meeting)) return made.text;
  const parts = search_parts(meeting);
  const kept = searchTexts.get(meeting.id);
  const text = kept && kept.parts.length === parts.length && kept.parts.every((part, i) => part === parts[i])
    ? kept.text
    : parts.join(" ").toLowerCase();
  searchTextOf.set(meeting, {
    title: meeting.title, transcript: meeting.transcript, summary: meeting.summary, notes: meeting.local_notes, text,
  });
  if (meeting.id != null) searchTexts.set(meeting.id, { parts, text });
  return text;
}

// Forgets the search texts of meetings that are no longer listed (none are made before
// the first search).
export function keep_search_texts(meetings) {
  if (searchTexts.size === 0) return;
  const listed = new Set(meetings.map((meeting) => meeting.id));
  for (const id of searchTexts.keys()) if (!listed.has(id)) searchTexts.delete(id);
}

const search_key = (query) => String(query ?? "").trim().toLowerCase();

export function meeting_matches(meeting, query, filter) {
  if (!meeting_filters[filter_key(filter)](meeting)) return false;
  const q = search_key(query);
  return q === "" || meeting_search_text(meeting).includes(q);
}

// The list's rows in order: a { group } heading whenever the day group changes, then
// { meeting } per shown meeting.
export function meeting_list_rows(meetings, query, filter, now = new Date()) {
  const rows = [];
  const starts = day_group_starts(now);
  const passes = meeting_filters[filter_key(filter)];
  const q = search_key(query);
  let previous = null;
  for (const meeting of meetings) {
    if (!passes(meeting) || (q !== "" && !meeting_search_text(meeting).includes(q))) continue;
    const group = day_group_of(meeting.started_at, starts);
    if (group !== previous) rows.push({ group });
    previous = group;
    rows.push({ meeting });
  }
  return rows;
}

// Until the core's first list arrives the library is loading, not empty: the counts
// and lists say so instead of "0" and "No meetings yet".
export const LOADING_MEETINGS = "Loading meetings…";
export const meeting_count_text = (meetings, loaded) => (loaded ? String(meetings.length) : "…");

export function empty_list_text(query, filter, loaded = true) {
  if (!loaded) return LOADING_MEETINGS;
  const searching = String(query ?? "").trim() !== "" || filter_key(filter) !== "all";
  return searching ? "No meetings match." : "Your recorded meetings will collect here.";
}

// ---- selection

// After a full reload: the asked-for meeting when listed, else the current one when still
// listed, else the first (or none).
export function selection_after_reload(meetings, selectedId, wantedId) {
  if (wantedId != null && meetings.some((meeting) => meeting.id === wantedId)) return wantedId;
  if (selectedId != null && meetings.some((meeting) => meeting.id === selectedId)) return selectedId;
  return meetings[0]?.id ?? null;
}

// ---- processing progress

export function progress_percent(processedSeconds, totalSeconds) {
  if (!(totalSeconds > 0)) return 4;
  return Math.min(100, (Number(processedSeconds) || 0) / totalSeconds * 100);
}

export function progress_copy(phase, processedSeconds, totalSeconds) {
  const processed = format_duration(processedSeconds);
  const total = format_duration(totalSeconds);
  if (phase === "mixing") return `Balancing ${processed} of both source tracks…`;
  if (phase === "transcribing_sources") {
    return `Checking the original audio tracks for speech… ${processed} of ${total}`;
  }
  return `Transcribed ${processed} of ${total}…`;
}

export function progress_announcement(phase) {
  if (phase === "paused") return "Transcription paused while recording.";
  if (phase === "mixing") return "Preparing saved audio.";
  return "Transcribing saved audio.";
}

export const PAUSED_COPY = "Paused while you record — resumes when the meeting ends…";

// ---- the stage

export function model_chip_label(model) {
  if (model === QUALITY_MODEL_ID) return "Parakeet V3 · High";
  if (model === MEDIUM_MODEL_ID) return "Parakeet V3 · Medium";
  return "Parakeet V3";
}

export function has_audio(meeting) {
  return Boolean(meeting.microphone_path || meeting.system_audio_path || meeting.mixed_audio_path);
}

export function recovery_view(meeting) {
  if (!meeting.processing_error || meeting.status === "processing") return null;
  const memoryBlocked = is_memory_blocked(meeting);
  return {
    title: meeting.status === "interrupted"
      ? "Tovalmie recovered the recording"
      : "Transcription stopped. The audio is safe.",
    copy: meeting.processing_error,
    retry: meeting.status === "recorded" || meeting.status === "interrupted",
    loadAnyway: memoryBlocked,
  };
}

const PLAYBACK_RATES = [1, 1.25, 1.5, 2];

export function next_playback_rate(rate) {
  const index = PLAYBACK_RATES.indexOf(rate);
  return PLAYBACK_RATES[(index + 1) % PLAYBACK_RATES.length];
}
