// The Activity page's decisions: which jobs show, the rows' lines, notes and buttons,
// the badge, and the clear texts.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  can_clear_finished, cleared_text, job_row_view, jobs_badge, visible_jobs,
} from "../../ui/src/activity_rules.js";

const job = (status, overrides = {}) => ({
  id: `j-${status}`, meeting_id: "m1", kind: "transcription", status, error: null,
  created_at: "2026-05-14T09:00:00Z", updated_at: "2026-05-14T09:00:00Z", ...overrides,
});
const meetings = [{ id: "m1", title: "Weekly sync" }];

test("speaker and summary jobs never show", () => {
  const jobs = [job("running"), job("queued", { kind: "speakers" }), job("completed", { kind: "summary:m1" }),
    job("completed", { kind: "summary" }), job("failed", { kind: "export" })];
  assert.deepEqual(visible_jobs(jobs).map((j) => j.kind), ["transcription", "summary", "export"]);
  assert.deepEqual(visible_jobs(null), []);
});

test("each status gives its icon, line, note and buttons", () => {
  const cases = [
    // status, icon, line, note, actions, needs attention
    ["running", "loader", "Transcription · Running…", null, ["cancel"], false],
    ["queued", "clock", "Transcription · Queued", null, ["cancel"], false],
    ["completed", "check-circle", "Transcription · Done", null, [], false],
    ["failed", "alert", "Transcription · Failed", "Stopped. The audio is saved; retry when you are ready.", ["retry"], true],
    ["cancelled", "alert", "Transcription · Cancelled", "Cancelled. The audio is saved; retry when you are ready.", ["retry"], true],
    ["interrupted", "alert", "Transcription · Interrupted", "Stopped. The audio is saved; retry when you are ready.", ["restart"], true],
    ["paused", "clock", "Transcription · paused", null, [], false],
  ];
  for (const [status, icon, line, note, actions, attention] of cases) {
    const view = job_row_view(job(status), meetings, new Map());
    assert.deepEqual([view.icon.name, view.line, view.note, view.actions, view.attention],
      [icon, line, note, actions, attention], status);
  }
  // Other kinds keep their name and get no transcription note.
  const other = job_row_view(job("failed", { kind: "export", error: "Disk full" }), meetings, new Map());
  assert.deepEqual([other.line, other.note, other.error], ["export · Failed", null, "Disk full"]);
});

test("a running transcription shows its stored progress rounded in the line and exact in the bar", () => {
  const cases = [
    // progress of m1, line, bar width
    [{ percent: 37.6, phase: "transcribing" }, "Transcription · Running… · 38%", 37.6],
    [{ percent: 0, phase: "mixing" }, "Transcription · Running… · 0%", 0],
    [{ percent: 99.5, phase: "transcribing" }, "Transcription · Running… · 100%", 99.5],
    [undefined, "Transcription · Running…", null],
  ];
  for (const [progress, line, percent] of cases) {
    const stored = new Map(progress ? [["m1", progress]] : []);
    const view = job_row_view(job("running"), meetings, stored);
    assert.deepEqual([view.line, view.percent], [line, percent]);
  }
  // Progress belongs to running transcriptions only.
  const queued = job_row_view(job("queued"), meetings, new Map([["m1", { percent: 40 }]]));
  assert.deepEqual([queued.line, queued.percent], ["Transcription · Queued", null]);
});

test("a job whose meeting is not listed reads Meeting and opens nothing", () => {
  const gone = job_row_view(job("completed", { meeting_id: "deleted" }), meetings, new Map());
  assert.deepEqual([gone.title, gone.meetingId], ["Meeting", null]);
  const listed = job_row_view(job("completed"), meetings, new Map());
  assert.deepEqual([listed.title, listed.meetingId], ["Weekly sync", "m1"]);
});

test("badge, Clear finished and the clear texts", () => {
  assert.deepEqual(jobs_badge([job("running"), job("queued"), job("failed")]), { count: 2, text: "2", label: "Activity, 2 running" });
  assert.deepEqual(jobs_badge([job("completed")]), { count: 0, text: "", label: "Activity" });
  const cases = [
    // finished statuses, Clear finished shown
    [["failed"], false],
    [["failed", "interrupted"], false],
    [["failed", "completed"], true],
    [["cancelled"], true],
    [[], false],
  ];
  for (const [statuses, shown] of cases) assert.equal(can_clear_finished(statuses.map((s) => job(s))), shown, statuses.join());
  assert.deepEqual([0, 1, 2].map(cleared_text),
    ["Nothing finished to clear.", "Cleared 1 finished job.", "Cleared 2 finished jobs."]);
});
