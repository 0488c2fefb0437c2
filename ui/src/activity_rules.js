// What the Activity page shows for the core's processing jobs. No DOM access here, so
// node can test it.

// Speaker and summary jobs belong to features this build does not show.
export function visible_jobs(jobs) {
  return (Array.isArray(jobs) ? jobs : []).filter((job) => job?.kind !== "speakers" && !String(job?.kind ?? "").startsWith("summary:"));
}

export const is_active_job = (job) => job?.status === "running" || job?.status === "queued";

const KIND_LABELS = { transcription: "Transcription" };
const STATUS_LABELS = {
  running: "Running…", queued: "Queued", completed: "Done", failed: "Failed", cancelled: "Cancelled", interrupted: "Interrupted",
};
export const job_kind_label = (kind) => KIND_LABELS[kind] ?? String(kind ?? "");
export const job_status_label = (status) => STATUS_LABELS[status] ?? String(status ?? "");

const ATTENTION = ["failed", "cancelled", "interrupted"];

// Everything one row shows: icon, title (null meeting id when the meeting is not listed),
// the line, the progress, the note, the error and the buttons.
export function job_row_view(job, meetings, progress) {
  const meeting = (meetings ?? []).find((m) => m.id === job.meeting_id) ?? null;
  const icon = job.status === "completed" ? { name: "check-circle", tone: "done", spin: false }
    : ATTENTION.includes(job.status) ? { name: "alert", tone: "warning", spin: false }
    : job.status === "running" ? { name: "loader", tone: "running", spin: true }
    : { name: "clock", tone: "queued", spin: false };
  let line = `${job_kind_label(job.kind)} · ${job_status_label(job.status)}`;
  let percent = null;
  const stored = progress?.get?.(job.meeting_id);
  if (job.kind === "transcription" && job.status === "running" && stored && Number.isFinite(stored.percent)) {
    percent = stored.percent;
    line += ` · ${Math.round(percent)}%`;
  }
  let note = null;
  if (job.kind === "transcription" && ATTENTION.includes(job.status)) {
    note = job.status === "cancelled"
      ? "Cancelled. The audio is saved; retry when you are ready."
      : "Stopped. The audio is saved; retry when you are ready.";
  }
  const actions = [];
  if (is_active_job(job)) actions.push("cancel");
  if (job.status === "failed" || job.status === "cancelled") actions.push("retry");
  if (job.status === "interrupted") actions.push("restart");
  return {
    icon,
    title: meeting ? meeting.title || "Meeting" : "Meeting",
    meetingId: meeting ? meeting.id : null,
    line,
    percent,
    note,
    error: job.error ? String(job.error) : null,
    actions,
    attention: ATTENTION.includes(job.status),
  };
}

// The Activity nav item's accessible name and badge.
export function jobs_badge(jobs) {
  const count = jobs.filter(is_active_job).length;
  return { count, text: count > 0 ? String(count) : "", label: count > 0 ? `Activity, ${count} running` : "Activity" };
}

export const can_clear_finished = (jobs) => jobs.some((job) => job.status === "completed" || job.status === "cancelled");

export function cleared_text(count) {
  if (!(count > 0)) return "Nothing finished to clear.";
  return `Cleared ${count} finished job${count === 1 ? "" : "s"}.`;
}

export const EMPTY_ACTIVE = "Nothing is running. New transcriptions show up here.";
export const EMPTY_FINISHED = "Finished work is listed here until you clear it.";
