// Day groups depend on the local calendar; pin a zone with a clock change.
process.env.TZ = "Europe/Berlin";

import { test } from "node:test";
import assert from "node:assert/strict";

import {
  day_group_label, meeting_status_chip, is_meeting_processing, is_memory_blocked,
  meeting_matches, meeting_list_rows, empty_list_text, selection_after_reload,
  progress_percent, progress_copy, progress_announcement, model_chip_label, recovery_view,
  next_playback_rate, status_label, filter_key, meeting_count_text,
} from "../../ui/src/meeting_view.js";

const local = (y, mo, d, h = 12, mi = 0) => new Date(y, mo - 1, d, h, mi).toISOString();

test("day_group_label counts local calendar days", () => {
  const cases = [
    { name: "yesterday 23:59 seen just after midnight", at: local(2026, 5, 13, 23, 59), now: [2026, 5, 14, 0, 1], label: "Yesterday" },
    { name: "yesterday 23:59 seen late in the day", at: local(2026, 5, 13, 23, 59), now: [2026, 5, 14, 23, 58], label: "Yesterday" },
    { name: "earlier today", at: local(2026, 5, 14, 0, 0), now: [2026, 5, 14, 23, 59], label: "Today" },
    { name: "a time later than now", at: local(2026, 5, 15, 9), now: [2026, 5, 14, 9], label: "Today" },
    { name: "two days back", at: local(2026, 5, 12, 9), now: [2026, 5, 14, 9], label: "This week" },
    { name: "six days back", at: local(2026, 5, 8, 23, 59), now: [2026, 5, 14, 0, 1], label: "This week" },
    { name: "seven days back", at: local(2026, 5, 7, 9), now: [2026, 5, 14, 9], label: "This month" },
    { name: "seven days back across the spring clock change", at: local(2026, 3, 23, 9), now: [2026, 3, 30, 9], label: "This month" },
    { name: "one day back across the autumn clock change", at: local(2026, 10, 24, 23, 30), now: [2026, 10, 25, 22], label: "Yesterday" },
    { name: "thirty days back", at: local(2026, 5, 14, 9), now: [2026, 6, 13, 9], label: "This month" },
    { name: "thirty-one days back", at: local(2026, 5, 14, 9), now: [2026, 6, 14, 9], label: "Earlier" },
    { name: "unparsable", at: "soon", now: [2026, 6, 14, 9], label: "Earlier" },
    { name: "missing", at: null, now: [2026, 6, 14, 9], label: "Earlier" },
  ];
  for (const c of cases) {
    const [y, mo, d, h, mi = 0] = c.now;
    assert.equal(day_group_label(c.at, new Date(y, mo - 1, d, h, mi)), c.label, c.name);
  }
});

const meeting = (overrides = {}) => ({
  id: "m1", title: "Weekly", status: "ready", started_at: local(2026, 5, 14), duration_seconds: 60,
  microphone_path: "/a/microphone.wav", system_audio_path: "/a/system-audio.wav", mixed_audio_path: "/a/meeting.wav",
  transcript: "", summary: "", local_notes: {}, processing_error: null, highlights: [], ...overrides,
});

const idle = { processing: false, processingMeetingId: null, jobs: [], jobProgress: new Map() };

test("meeting_status_chip", () => {
  const job = (status) => ({ id: "m1:transcription", meeting_id: "m1", kind: "transcription", status });
  const cases = [
    { name: "recording", m: meeting({ status: "recording" }), state: idle, chip: { label: "Recording", tone: "live" } },
    { name: "processing without progress", m: meeting({ status: "processing" }), state: idle,
      chip: { label: "Transcribing", tone: "accent" } },
    { name: "processing with progress shows whole percent",
      m: meeting({ status: "processing" }), state: { ...idle, jobProgress: new Map([["m1", { percent: 42.9, phase: "transcribing" }]]) },
      chip: { label: "Transcribing 42%", tone: "accent" } },
    { name: "queued job", m: meeting({ status: "processing" }),
      state: { ...idle, jobs: [job("queued")], jobProgress: new Map([["m1", { percent: 10 }]]) },
      chip: { label: "Queued", tone: "muted" } },
    { name: "another kind's queued job does not count", m: meeting({ status: "processing" }),
      state: { ...idle, jobs: [{ ...job("queued"), kind: "speakers" }] }, chip: { label: "Transcribing", tone: "accent" } },
    { name: "the page's own stop still reads as processing", m: meeting({ status: "recording" }),
      state: { ...idle, processing: true, processingMeetingId: "m1" }, chip: { label: "Recording", tone: "live" } },
    { name: "the page's own retry of a recorded meeting", m: meeting({ status: "recorded" }),
      state: { ...idle, processing: true, processingMeetingId: "m1" }, chip: { label: "Transcribing", tone: "accent" } },
    { name: "retry of another meeting", m: meeting({ status: "recorded" }),
      state: { ...idle, processing: true, processingMeetingId: "m2" }, chip: { label: "Needs attention", tone: "warm" } },
    { name: "interrupted", m: meeting({ status: "interrupted" }), state: idle, chip: { label: "Needs attention", tone: "warm" } },
    { name: "ready", m: meeting(), state: idle, chip: null },
  ];
  for (const c of cases) assert.deepEqual(meeting_status_chip(c.m, c.state), c.chip, c.name);
  assert.equal(is_meeting_processing(null, idle), false);
});

test("status labels", () => {
  const cases = [["recording", "Recording"], ["processing", "Transcribing"], ["ready", "Ready"],
    ["recorded", "Audio saved"], ["interrupted", "Recovered"], ["archived", "archived"]];
  for (const [status, label] of cases) assert.equal(status_label(status), label);
});

const refusal = "Startup memory check blocked transcription. Free memory and try again.";

test("is_memory_blocked and the recovery banner", () => {
  const cases = [
    { name: "recorded, memory refusal", m: meeting({ status: "recorded", processing_error: refusal }),
      view: { title: "Transcription stopped. The audio is safe.", copy: refusal, retry: true, loadAnyway: true } },
    { name: "interrupted, memory refusal", m: meeting({ status: "interrupted", processing_error: refusal }),
      view: { title: "Tovalmie recovered the recording", copy: refusal, retry: true, loadAnyway: true } },
    { name: "ready with an old refusal offers nothing", m: meeting({ status: "ready", processing_error: refusal }),
      view: { title: "Transcription stopped. The audio is safe.", copy: refusal, retry: false, loadAnyway: false } },
    { name: "refusal text not at the start", m: meeting({ status: "recorded", processing_error: `Error: ${refusal}` }),
      view: { title: "Transcription stopped. The audio is safe.", copy: `Error: ${refusal}`, retry: true, loadAnyway: false } },
    { name: "processing hides the banner", m: meeting({ status: "processing", processing_error: refusal }), view: null },
    { name: "no error, no banner", m: meeting({ status: "recorded" }), view: null },
  ];
  for (const c of cases) {
    assert.deepEqual(recovery_view(c.m), c.view, c.name);
    assert.equal(is_memory_blocked(c.m), c.view?.loadAnyway ?? false, c.name);
  }
});

test("search and filters", () => {
  const notes = meeting({ id: "n", title: "Budget", local_notes: { summary_prompt: "  ", extra: "Ask Ana" } });
  const blankNotes = meeting({ id: "b", title: "Standup", local_notes: { summary_prompt: "   " } });
  const marked = meeting({ id: "h", title: "Roadmap", transcript: "We ship in MAY", highlights: [12] });
  const cases = [
    { m: notes, q: "", f: "all", shown: true },
    { m: notes, q: "ask ana", f: "all", shown: true, why: "notes are searched" },
    { m: notes, q: " BUDGET ", f: "notes", shown: true, why: "trimmed, any case" },
    { m: blankNotes, q: "", f: "notes", shown: false, why: "blank notes are no notes" },
    { m: marked, q: "ship in may", f: "highlights", shown: true },
    { m: marked, q: "", f: "notes", shown: false },
    { m: marked, q: "roadmap we", f: "all", shown: true, why: "fields joined by a blank" },
    { m: marked, q: "roadmapwe", f: "all", shown: false },
    { m: notes, q: "", f: "bogus", shown: true, why: "unknown filter reads all" },
    { m: blankNotes, q: "", f: "highlights", shown: false },
  ];
  for (const c of cases) {
    assert.equal(meeting_matches(c.m, c.q, c.f), c.shown, `${c.m.id} ${JSON.stringify(c.q)} ${c.f} ${c.why ?? ""}`);
  }
  assert.equal(filter_key("__proto__"), "all");
  assert.equal(empty_list_text("", "all"), "Your recorded meetings will collect here.");
  assert.equal(empty_list_text("  x ", "all"), "No meetings match.");
  assert.equal(empty_list_text("", "notes"), "No meetings match.");
});

test("before the first list the library reads as loading, not as empty", () => {
  const cases = [
    // meetings, loaded, query, filter -> count, list text
    [[], false, "", "all", "…", "Loading meetings…"],
    [[], false, "budget", "notes", "…", "Loading meetings…"],
    [[], true, "", "all", "0", "Your recorded meetings will collect here."],
    [[meeting({ id: "a" }), meeting({ id: "b" })], true, "zz", "all", "2", "No meetings match."],
  ];
  for (const [meetings, loaded, query, filter, count, text] of cases) {
    const label = `${meetings.length} meetings, ${loaded ? "loaded" : "loading"}, "${query}" ${filter}`;
    assert.equal(meeting_count_text(meetings, loaded), count, label);
    assert.equal(empty_list_text(query, filter, loaded), text, label);
  }
});

test("meeting_list_rows emits a heading whenever the day group changes", () => {
  const now = new Date(2026, 4, 14, 15);
  const list = [
    meeting({ id: "a", started_at: local(2026, 5, 14, 10) }),
    meeting({ id: "b", started_at: local(2026, 5, 14, 9), title: "Skip me" }),
    meeting({ id: "c", started_at: local(2026, 5, 13, 9) }),
    meeting({ id: "d", started_at: local(2026, 4, 1, 9) }),
    meeting({ id: "e", started_at: "unreadable" }),
  ];
  const rows = meeting_list_rows(list, "weekly", "all", now);
  assert.deepEqual(rows.map((row) => row.group ?? row.meeting.id),
    ["Today", "a", "Yesterday", "c", "Earlier", "d", "e"]);
  assert.deepEqual(meeting_list_rows(list, "nothing like it", "all", now), []);
  // The same list seen the next day groups by that day.
  assert.deepEqual(meeting_list_rows(list, "weekly", "all", new Date(2026, 4, 15, 8)).map((row) => row.group ?? row.meeting.id),
    ["Yesterday", "a", "This week", "c", "Earlier", "d", "e"]);
});

test("the search follows a meeting's texts as they change, in its record or in a reloaded one", () => {
  const edited = meeting({ id: "m", title: "Weekly", transcript: "we ship in may" });
  assert.equal(meeting_matches(edited, "ship", "all"), true);
  // A segment edit changes the listed record's transcript in place.
  edited.transcript = "we launch in june";
  const reloaded = meeting({ id: "m", title: "Weekly", transcript: "we launch in june", local_notes: { a: "Owner: Ana" } });
  const again = meeting({ id: "m", title: "Weekly", transcript: "we launch in june", local_notes: { a: "Owner: Ana" } });
  const renamed = meeting({ id: "m", title: "Planning", transcript: "we launch in june", local_notes: { a: "Owner: Ana" } });
  const cases = [
    { m: edited, q: "ship", shown: false, why: "the old transcript is gone" },
    { m: edited, q: "launch", shown: true },
    { m: reloaded, q: "ana", shown: true, why: "a reloaded record with notes" },
    { m: edited, q: "ana", shown: false, why: "the edited record has no notes" },
    { m: again, q: "owner: ana", shown: true, why: "the same texts in a new record" },
    { m: renamed, q: "weekly", shown: false, why: "a new title" },
    { m: renamed, q: "planning", shown: true },
  ];
  for (const c of cases) assert.equal(meeting_matches(c.m, c.q, "all"), c.shown, `${JSON.stringify(c.q)} ${c.why ?? ""}`);
});

test("selection_after_reload", () => {
  const list = [{ id: "a" }, { id: "b" }];
  const cases = [
    ["b", "a", "a", "asked-for meeting"],
    ["b", "zz", "b", "asked-for meeting not listed keeps the selection"],
    ["gone", null, "a", "selected meeting deleted elsewhere selects the first"],
    [null, null, "a", "nothing selected selects the first"],
  ];
  for (const [selected, wanted, expected, name] of cases) {
    assert.equal(selection_after_reload(list, selected, wanted), expected, name);
  }
  assert.equal(selection_after_reload([], "a", "a"), null);
});

test("processing progress: percent, copy and announcement", () => {
  const percents = [[0, 0, 4], [30, 0, 4], [5, -1, 4], [15, 60, 25], [90, 60, 100], [0, 60, 0]];
  for (const [processed, total, percent] of percents) {
    assert.equal(progress_percent(processed, total), percent, `${processed} of ${total}`);
  }
  assert.equal(progress_copy("mixing", 75, 600), "Balancing 1:15 of both source tracks…");
  assert.equal(progress_copy("transcribing_sources", 75, 600),
    "Checking the original audio tracks for speech… 1:15 of 10:00");
  assert.equal(progress_copy("transcribing", 3700, 7200), "Transcribed 1:01:40 of 2:00:00…");
  assert.equal(progress_announcement("paused"), "Transcription paused while recording.");
  assert.equal(progress_announcement("mixing"), "Preparing saved audio.");
  assert.equal(progress_announcement("transcribing_sources"), "Transcribing saved audio.");
});

test("model chip and playback speed", () => {
  assert.equal(model_chip_label("parakeet-tdt-0.6b-v3-quality"), "Parakeet V3 · High");
  assert.equal(model_chip_label("parakeet-tdt-0.6b-v3"), "Parakeet V3 · Medium");
  assert.equal(model_chip_label(null), "Parakeet V3");
  let rate = 1;
  const seen = [];
  for (let i = 0; i < 5; i += 1) { rate = next_playback_rate(rate); seen.push(rate); }
  assert.deepEqual(seen, [1.25, 1.5, 2, 1, 1.25]);
  assert.equal(next_playback_rate(0.5), 1);
});
