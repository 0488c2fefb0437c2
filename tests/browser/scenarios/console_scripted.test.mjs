// The recording console and the meeting list and stage on Debian's Chromium, with the
// page's own files and a scripted core in place of the program, for what the program
// cannot be made to do on cue: level replies that stall, a stop that fails, a memory
// refusal, events about other meetings. (console.test.mjs tells the same story against
// the program itself.) Each scenario runs in a fresh browser context and fails on a
// console error or a content-policy violation; screenshots go to build/screenshots.
import assert from "node:assert/strict";
import {
  MEMORY_REFUSAL, T0, calls, core, goodCheck, iso, meeting, scripted_suite, settle, shoot, shown, text, until,
} from "../scripted/page.mjs";

const { scenario, open_page } = scripted_suite();

// ---- scenarios

scenario("record, mark a moment, stop and read the transcript", async (browser) => {
  const { page, problems, context } = await open_page(browser, {
    seed: { meetings: [meeting({ id: "old", title: "Earlier call", started_at: iso(T0 - 86400_000) })], hold: ["stop_meeting_recording"] },
  });
  await page.click("#empty-start-button");
  await until(page, () => document.body.dataset.page === "recording");
  const start = await core(page, () => window.__core.calls.find((c) => c.cmd === "start_meeting_recording").args);
  assert.match(start.title, /^Meeting · Thursday, /);
  assert.equal(start.microphoneName, null);
  assert.equal(await page.inputValue("#recording-title"), start.title);
  assert.equal(await shown(page, "recording-console"), true);
  assert.equal(await shown(page, "sidebar-recording-button"), true);

  await core(page, () => {
    window.__core.levels = {
      microphone: 0.3, system_audio: 0.05,
      microphone_health: { written_seconds: 1, write_age_seconds: 0.2, signal_age_seconds: 0.1, dropped_samples: 0, write_failed: false, capture_failed: false },
      system_health: { written_seconds: 1, write_age_seconds: 0.2, signal_age_seconds: 0.3, dropped_samples: 0, write_failed: false, capture_failed: false },
    };
  });
  await page.clock.runFor(1000);
  await settle(page);
  assert.equal(await text(page, "recording-timer"), "00:00:01");
  assert.equal(await text(page, "sidebar-recording-timer"), "00:00:01");
  assert.equal(await text(page, "microphone-signal-text"), "Sound detected");
  assert.equal(await text(page, "microphone-level-word"), "strong");
  assert.equal(await text(page, "system-level-word"), "clear");
  assert.equal(await text(page, "microphone-file-status"), "Written to file: 0:01");
  const heights = await page.$$eval("#microphone-meter span", (bars) => bars.map((bar) => parseFloat(bar.style.height)));
  assert.equal(heights.length, 22);
  assert.ok(Math.max(...heights) > 30, `meter bars ${heights}`);
  assert.ok(await page.evaluate(() => document.getElementById("microphone-rail").classList.contains("rail-ok")));
  // At most one level request at a time: 1 s of 120 ms ticks with instant replies.
  const polls = await calls(page, "get_meeting_audio_levels");
  assert.ok(polls >= 7 && polls <= 9, `polls ${polls}`);

  await page.clock.runFor(4000);
  await page.click("#highlight-button");
  await until(page, () => document.getElementById("highlight-button-label").textContent === "✦ Saved 0:05");
  assert.equal(await text(page, "toast-message"), "Highlight saved at 0:05.");
  assert.deepEqual(await page.$$eval("#recording-marks li", (items) => items.map((item) => item.textContent)), ["✦ 0:05"]);
  assert.equal(await shown(page, "recording-marks-empty"), false);
  assert.deepEqual(await core(page, () => window.__core.notifications.at(-1)),
    { title: "Highlight saved", body: "Marked 0:05 in this recording." });
  // A stalled system track shows in the rail and the alert row.
  await core(page, () => { window.__core.levels.system_health.dropped_samples = 480; });
  await page.clock.runFor(300);
  await settle(page);
  assert.equal(await text(page, "recording-health-warning"),
    "Meeting audio lost some audio because the computer could not keep up. Close other apps before continuing.");
  assert.equal(await shown(page, "recording-alert"), true);
  await shoot(page, "recording-console");
  await page.clock.runFor(1600);
  assert.equal(await text(page, "highlight-button-label"), "✦ Mark moment");

  // Stop twice and press the record key during the stop: one stop, no new start.
  await page.evaluate(() => {
    const stop = document.getElementById("stop-meeting-button");
    stop.click();
    stop.click();
  });
  await page.keyboard.press("Control+r");
  await settle(page);
  assert.equal(await calls(page, "stop_meeting_recording"), 1);
  assert.equal(await calls(page, "start_meeting_recording"), 1);
  assert.equal(await core(page, () => document.body.dataset.page), "meetings");
  assert.equal(await shown(page, "processing-banner"), true);
  assert.equal(await text(page, "processing-copy"), "Mixing both audio tracks…");
  assert.equal(await text(page, "meeting-status"), "Transcribing");
  assert.equal(await text(page, "processing-announcement"),
    "Recording stopped. Closing audio files, then preparing your transcript.");
  // The tray's record item while the stop is processing: a toast, no start.
  await core(page, () => window.__core.emit("direct-record-requested"));
  await settle(page);
  assert.equal(await text(page, "toast-message"),
    "Finishing the previous transcript. Open its progress to wait or cancel; the audio stays saved.");
  assert.equal(await calls(page, "start_meeting_recording"), 1);
  assert.equal(await page.isDisabled("#empty-start-button"), true);

  const id = await core(page, () => window.__core.meetings[0].id);
  await core(page, (meetingId) => window.__core.emit("meeting-finalization-progress", { meetingId, phase: "stopping_audio" }), id);
  assert.equal(await text(page, "processing-copy"), "Closing the microphone and system-audio tracks…");
  await core(page, (meetingId) => {
    const c = window.__core;
    c.meetings[0].status = "processing";
    c.emit("meeting-state-changed", c.meetings[0]);
    c.emit("meeting-processing-progress", { meetingId, phase: "transcribing", processedSeconds: 3, totalSeconds: 6 });
  }, id);
  await settle(page);
  assert.equal(await text(page, "processing-copy"), "Transcribed 0:03 of 0:06…");
  assert.equal(await page.$eval("#processing-progress-bar", (bar) => bar.style.width), "50%");
  await core(page, (meetingId) => window.__core.emit("meeting-transcript-segment",
    { meetingId, segment: { start_seconds: 0, end_seconds: 2.5, text: "Hello from the test.", speaker: null } }), id);
  assert.equal(await page.$eval("#transcript-body .transcript-live-segment", (turn) => turn.textContent), "Hello from the test.");
  assert.equal(await text(page, "processing-copy"), "Transcribed 0:02 of the meeting…");
  assert.match(await page.$eval(`#meeting-list [data-meeting-id="${id}"]`, (row) => row.textContent), /Transcribing 50%/);
  await shoot(page, "stage-processing");

  await core(page, (meetingId) => {
    const c = window.__core;
    Object.assign(c.meetings[0], {
      status: "ready", duration_seconds: 6.4, transcript: "Hello from the test.",
      mixed_audio_path: `/data/meetings/${meetingId}/meeting.wav`,
    });
    c.segments[meetingId] = [{ start_seconds: 0, end_seconds: 2.5, text: "Hello from the test.", speaker: null }];
    c.checks[meetingId] = {
      microphone: { written_seconds: 6.4, sound_detected: true, finalized: true, had_errors: false },
      system: { written_seconds: 6.4, sound_detected: true, finalized: true, had_errors: false },
    };
    c.recording = false;
    c.emit("meeting-state-changed", c.meetings[0]);
    c.release("stop_meeting_recording", c.meetings[0]);
  }, id);
  await until(page, () => document.getElementById("toast-message").textContent === "Your recording is saved and the transcript is ready.");
  await until(page, () => !document.getElementById("recording-check-card").classList.contains("hidden"));
  assert.equal(await text(page, "meeting-status"), "Ready");
  assert.equal(await shown(page, "processing-banner"), false);
  assert.equal(await text(page, "recording-check-title"), "Your recording is saved");
  assert.deepEqual(await core(page, () => window.__core.notifications.map((n) => n.title)), ["Highlight saved", "Transcript ready"]);
  assert.equal(await shown(page, "playback-row"), true);
  assert.equal(await page.$eval("#meeting-audio", (audio) => audio.getAttribute("src")), `/media/${encodeURIComponent(`/data/meetings/${id}/meeting.wav`)}`);
  assert.equal(await shown(page, "sidebar-record-button"), true);
  assert.equal(await page.isDisabled("#empty-start-button"), false);
  await shoot(page, "stage-ready");
  await context.close();
  return problems;
});

scenario("the tray's record item brings the window forward and starts", async (browser) => {
  const { page, problems, context } = await open_page(browser);
  await core(page, () => window.__core.emit("direct-record-requested"));
  await until(page, () => document.body.dataset.page === "recording");
  const sequence = await core(page, () => window.__core.calls
    .filter((c) => c.cmd === "shell_window" || c.cmd === "start_meeting_recording")
    .map((c) => (c.cmd === "shell_window" ? c.args.action : c.cmd)));
  // No speech model is downloaded yet, so the window comes first.
  assert.deepEqual(sequence, ["show", "unminimize", "focus", "start_meeting_recording"]);
  // A second request while recording starts nothing.
  await core(page, () => window.__core.emit("direct-record-requested"));
  await settle(page);
  assert.equal(await calls(page, "start_meeting_recording"), 1);
  await context.close();
  return problems;
});

scenario("a silent microphone warns once after 12 seconds", async (browser) => {
  const { page, problems, context } = await open_page(browser);
  await core(page, () => {
    window.__core.levels = {
      microphone: 0, system_audio: 0.2,
      microphone_health: { written_seconds: 1, write_age_seconds: 0.2, signal_age_seconds: null, dropped_samples: 0, write_failed: false, capture_failed: false },
      system_health: { written_seconds: 1, write_age_seconds: 0.2, signal_age_seconds: 0.1, dropped_samples: 0, write_failed: false, capture_failed: false },
    };
  });
  await page.click("#empty-start-button");
  await until(page, () => document.body.dataset.page === "recording");
  await page.clock.runFor(11_900);
  await settle(page);
  assert.equal(await text(page, "toast-error-message"), "");
  assert.equal(await shown(page, "recording-alert"), false);
  await page.clock.runFor(400);
  await settle(page);
  assert.equal(await text(page, "toast-error-message"),
    "No microphone signal. Check the input device; system audio may still be recording.");
  assert.equal(await text(page, "recording-health-warning"),
    "No microphone sound detected. Check the selected input and mute switch.");
  assert.equal(await text(page, "microphone-signal-text"), "Waiting for sound");
  await page.clock.runFor(20_000);
  await settle(page);
  const notes = await core(page, () => window.__core.notifications);
  assert.deepEqual(notes, [{ title: "No microphone signal", body: "The microphone has captured only silence so far. Check your input device." }]);
  // The error toast went after its 10 s and was not raised again.
  assert.equal(await text(page, "toast-error-message"), "");
  await context.close();
  return problems;
});

scenario("no level reply for 4 seconds says so", async (browser) => {
  const { page, problems, context } = await open_page(browser, { seed: { hold: ["get_meeting_audio_levels"] } });
  await page.click("#empty-start-button");
  await until(page, () => document.body.dataset.page === "recording");
  await page.clock.runFor(4300);
  await settle(page);
  // The one held request is all that went out.
  assert.equal(await calls(page, "get_meeting_audio_levels"), 1);
  assert.equal(await text(page, "recording-health-summary"), "Recording status unavailable. Checking the recorder…");
  assert.equal(await text(page, "recording-health-warning"),
    "Audio-file updates cannot be confirmed. Check the recorder before continuing.");
  await context.close();
  return problems;
});

scenario("a reload during a recording resumes the console", async (browser) => {
  const live = meeting({ id: "live", title: "Design review", status: "recording", started_at: iso(T0 - 65_000),
    mixed_audio_path: null, transcript: "", highlights: [12] });
  const { page, problems, context } = await open_page(browser, {
    seed: { recording: true, recordingStartedAt: T0 - 65_000, meetings: [live, meeting()] },
  });
  await until(page, () => document.body.dataset.page === "recording");
  await page.clock.runFor(300);
  assert.equal(await text(page, "recording-timer"), "00:01:05");
  assert.equal(await page.inputValue("#recording-title"), "Design review");
  assert.deepEqual(await page.$$eval("#recording-marks li", (items) => items.map((item) => item.textContent)), ["✦ 0:12"]);
  assert.ok(await calls(page, "get_meeting_audio_levels") >= 1);
  // Reload again: still there, and the list row says live.
  await core(page, () => window.__core.keep());
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.ready === "true", null, { polling: 50 });
  assert.equal(await core(page, () => document.body.dataset.page), "recording");
  assert.match(await page.$eval('#meeting-list [data-meeting-id="live"]', (row) => row.textContent), /live/);
  await context.close();
  return problems;
});

scenario("a failed stop while the core still records returns to the console", async (browser) => {
  const { page, problems, context } = await open_page(browser, { seed: { hold: ["stop_meeting_recording"] } });
  await page.click("#empty-start-button");
  await until(page, () => document.body.dataset.page === "recording");
  await page.click("#stop-meeting-button");
  await settle(page);
  await core(page, () => window.__core.release("stop_meeting_recording", null, "Microphone track could not be finalized"));
  await until(page, () => document.body.dataset.page === "recording");
  assert.equal(await text(page, "toast-error-message"), "Microphone track could not be finalized");
  assert.equal(await shown(page, "recording-console"), true);
  assert.equal(await page.isDisabled("#stop-meeting-button"), false);
  const before = await calls(page, "get_meeting_audio_levels");
  await page.clock.runFor(500);
  assert.ok(await calls(page, "get_meeting_audio_levels") > before, "polling resumed");
  await context.close();
  return problems;
});

// A full disk: the core ends the recording, tells the page, and cannot store the end, so
// the library keeps listing it as recording until the next start.
scenario("a recording the core ended on a full disk is listed as it ended", async (browser) => {
  const { page, problems, context } = await open_page(browser, { seed: { meetings: [meeting()] } });
  await page.click("#empty-start-button");
  await until(page, () => document.body.dataset.page === "recording");
  const id = await core(page, () => window.__core.meetings[0].id);
  await core(page, (meetingId) => {
    const core = window.__core;
    core.recording = false;
    const stored = core.meetings.find((entry) => entry.id === meetingId);
    core.emit("meeting-state-changed", {
      ...stored, status: "interrupted", ended_at: new Date().toISOString(), duration_seconds: 65,
      processing_error: "Failed to write the microphone audio track: No space left on device (os error 28)",
    });
  }, id);
  await until(page, () => document.body.dataset.page === "meetings");
  await settle(page);
  const row = `#meeting-list [data-meeting-id="${id}"]`;
  const listed = await page.$eval(row, (element) => element.textContent);
  assert.doesNotMatch(listed, /live|Recording/, listed);
  assert.match(listed, /1:05/, listed);
  // Any later list (another meeting's event) keeps it so.
  await core(page, () => window.__core.emit("meeting-state-changed", window.__core.meetings[1]));
  await settle(page);
  assert.doesNotMatch(await page.$eval(row, (element) => element.textContent), /live|Recording/);
  // What the library does store of it afterwards (space freed, a new title) shows.
  await core(page, () => {
    window.__core.handlers.rename_meeting = ({ id: meetingId, title }) => {
      const stored = window.__core.meetings.find((entry) => entry.id === meetingId);
      stored.title = title;
      return stored;
    };
  });
  await page.click(row);
  await until(page, () => document.getElementById("meeting-title").value !== "");
  await page.fill("#meeting-title", "Budget review");
  await page.press("#meeting-title", "Enter");
  await until(page, () => window.__core.count("rename_meeting") === 1);
  await settle(page);
  const renamed = await page.$eval(row, (element) => element.textContent);
  assert.match(renamed, /Budget review/, renamed);
  assert.doesNotMatch(renamed, /live|Recording/, renamed);
  assert.equal(await page.inputValue("#meeting-title"), "Budget review");
  await context.close();
  return problems;
});

scenario("the player plays, seeks to a highlight and cycles its speed", async (browser) => {
  const { page, problems, context } = await open_page(browser, {
    clock: false, seed: { meetings: [meeting({ highlights: [1.5] })], checks: { m1: goodCheck } },
  });
  await page.click("#nav-meetings");
  await until(page, () => !document.getElementById("playback-row").classList.contains("hidden"));
  const chip = page.locator("#highlights-list button");
  assert.equal(await chip.getAttribute("aria-label"), "Play highlight at 0:01");
  await chip.click();
  await until(page, () => {
    const audio = document.getElementById("meeting-audio");
    return !audio.paused && audio.currentTime >= 1.5;
  });
  for (const expected of ["1.25×", "1.5×", "2×", "1×", "1.25×"]) {
    await page.click("#playback-speed-button");
    assert.equal(await text(page, "playback-speed-button"), expected);
  }
  assert.equal(await page.$eval("#meeting-audio", (audio) => audio.playbackRate), 1.25);
  assert.equal(await page.getAttribute("#playback-speed-button", "aria-label"), "Playback speed 1.25×");
  await context.close();
  return problems;
});

// Start-up renames the folders of many meetings right after the first list, one event
// each, while a list the page asked for before may still be on its way. The list and
// the open meeting's player end with the new paths, and the burst costs one list.
scenario("meetings whose folders moved reach the list and the player with their new paths", async (browser) => {
  const count = 30;
  const at = (i, folder, status = "ready") => meeting({
    id: `m${i}`, title: `Meeting ${i}`, status, started_at: iso(T0 - (i + 1) * 3600_000),
    microphone_path: `/data/meetings/${folder}/microphone.wav`,
    system_audio_path: `/data/meetings/${folder}/system-audio.wav`, mixed_audio_path: `/data/meetings/${folder}/meeting.wav`,
  });
  const old = Array.from({ length: count }, (_, i) => at(i, `m${i}`));
  const { page, problems, context } = await open_page(browser, { clock: false, seed: { meetings: old } });
  await page.click("#nav-meetings");
  await page.click('#meeting-list [data-meeting-id="m3"]');
  const src = () => page.getAttribute("#meeting-audio", "src");
  const media = (folder) => `/media/${encodeURIComponent(`/data/meetings/${folder}/meeting.wav`)}`;
  assert.equal(await src(), media("m3"));
  const listed = await calls(page, "list_meetings");

  // A list asked for before the moves (another meeting's state changed) is held; then
  // the moves and their events.
  const before = old.map((m) => (m.id === "m29" ? { ...m, status: "recorded" } : m));
  const after = before.map((m, i) => at(i, `2026-05-14 m${i} Meeting ${i}`, m.status));
  await core(page, (m29) => {
    const c = window.__core;
    c.hold.add("list_meetings");
    c.emit("meeting-state-changed", m29);
  }, before[29]);
  await until(page, () => window.__core.held.list_meetings?.length === 1);
  await core(page, (after) => {
    const c = window.__core;
    c.meetings = after;
    for (const m of after.slice(0, 29)) c.emit("meeting-state-changed", m);
  }, after);
  await until(page, () => window.__core.held.list_meetings?.length === 2);
  // The later list is answered first, the earlier one (read before the moves) last.
  await core(page, ({ before, after }) => {
    const [earlier, later] = window.__core.held.list_meetings.splice(0);
    window.__core.hold.delete("list_meetings");
    later.resolve(JSON.parse(JSON.stringify(after)));
    setTimeout(() => earlier.resolve(JSON.parse(JSON.stringify(before))), 50);
  }, { before, after });
  await until(page, (expected) => document.getElementById("meeting-audio").getAttribute("src") === expected,
    media("2026-05-14 m3 Meeting 3"));
  await page.waitForTimeout(200);
  await settle(page);
  assert.equal(await src(), media("2026-05-14 m3 Meeting 3"), "the earlier list did not undo the moves");
  assert.equal(await calls(page, "list_meetings") - listed, 2, "one list for the earlier change, one for all the moves");
  await until(page, () => document.getElementById("meeting-audio").readyState >= 1);
  // Another meeting opened afterwards plays from its new folder too.
  await page.click('#meeting-list [data-meeting-id="m17"]');
  assert.equal(await src(), media("2026-05-14 m17 Meeting 17"));
  await context.close();
  return problems;
});

scenario("“Show audio files” explains only a meeting that has audio", async (browser) => {
  const removed = meeting({ id: "m2", title: "Audio removed", started_at: iso(T0 - 7200_000),
    microphone_path: null, system_audio_path: null, mixed_audio_path: null });
  const { page, problems, context } = await open_page(browser, { seed: { meetings: [meeting(), removed] } });
  await page.click("#nav-meetings");
  await until(page, () => !document.getElementById("playback-row").classList.contains("hidden"));
  assert.equal(await page.getAttribute("#reveal-meeting-folder-button", "title"),
    "Playback is the mixed track. The microphone and system tracks are stored separately.");
  await page.click('#meeting-list [data-meeting-id="m2"]');
  await until(page, () => document.getElementById("playback-row").classList.contains("hidden"));
  assert.equal(await page.getAttribute("#reveal-meeting-folder-button", "title"), "");
  assert.equal(await page.isDisabled("#reveal-meeting-folder-button"), true);
  await context.close();
  return problems;
});

scenario("retry, cancel and the memory override on the stage", async (browser) => {
  const blocked = meeting({ id: "m1", status: "recorded", processing_error: MEMORY_REFUSAL, transcript: "" });
  const failed = meeting({ id: "m2", title: "Other failure", status: "recorded", processing_error: "Decoder stopped", transcript: "", started_at: iso(T0 - 7200_000) });
  const { page, problems, context } = await open_page(browser, {
    seed: { meetings: [blocked, failed], hold: ["retry_meeting_processing"] },
  });
  await page.click("#nav-meetings");
  await until(page, () => !document.getElementById("recovery-banner").classList.contains("hidden"));
  assert.equal(await text(page, "recovery-title"), "Transcription stopped. The audio is safe.");
  assert.equal(await text(page, "recovery-copy"), MEMORY_REFUSAL);
  assert.equal(await shown(page, "load-model-anyway-button"), true);
  assert.equal(await shown(page, "memory-override-copy"), true);
  assert.equal(await text(page, "meeting-status"), "Audio saved");

  await page.click("#load-model-anyway-button");
  await settle(page);
  assert.deepEqual(await core(page, () => window.__core.calls.filter((c) => c.cmd === "retry_meeting_processing").map((c) => c.args)),
    [{ id: "m1", allowLowMemory: true }]);
  assert.equal(await shown(page, "processing-banner"), true);
  assert.equal(await text(page, "processing-copy"), "Preparing both source tracks…");
  assert.equal(await shown(page, "recovery-banner"), true);
  assert.equal(await page.isDisabled("#load-model-anyway-button"), true);
  // While the page's own retry runs, the banner starts nothing more and the list agrees
  // with the stage.
  assert.equal(await page.isDisabled("#retry-processing-button"), true);
  assert.match(await page.$eval('#meeting-list [data-meeting-id="m1"]', (row) => row.textContent), /Transcribing/);
  assert.doesNotMatch(await page.$eval('#meeting-list [data-meeting-id="m1"]', (row) => row.textContent), /Needs attention/);

  // Progress: no total reads 4 %; "paused" changes only the copy.
  await core(page, () => window.__core.emit("meeting-processing-progress", { meetingId: "m1", phase: "mixing", processedSeconds: 0, totalSeconds: 0 }));
  assert.equal(await page.$eval("#processing-progress-bar", (bar) => bar.style.width), "4%");
  await core(page, () => window.__core.emit("meeting-processing-progress", { meetingId: "m1", phase: "paused", processedSeconds: 9, totalSeconds: 10 }));
  assert.equal(await page.$eval("#processing-progress-bar", (bar) => bar.style.width), "4%");
  assert.equal(await text(page, "processing-copy"), "Paused while you record — resumes when the meeting ends…");

  // An error about another meeting leaves this one processing.
  await core(page, () => window.__core.emit("meeting-processing-error", { meetingId: "m2", message: "Decoder stopped again" }));
  await settle(page);
  assert.equal(await text(page, "toast-error-message"), "Decoder stopped again");
  assert.equal(await shown(page, "processing-banner"), true);
  assert.equal(await page.isDisabled("#empty-start-button"), true, "still processing");

  await page.click("#cancel-processing-button");
  await settle(page);
  assert.deepEqual(await core(page, () => window.__core.calls.find((c) => c.cmd === "cancel_meeting_processing").args), { id: "m1" });
  assert.equal(await text(page, "processing-copy"), "Cancelling after the current audio chunk…");
  assert.equal(await page.isDisabled("#cancel-processing-button"), true);
  await core(page, () => {
    const c = window.__core;
    c.meetings[0].processing_error = "Transcription was cancelled.";
    c.emit("meeting-processing-cancelled", { meetingId: "m1", message: "Transcription was cancelled." });
    c.release("retry_meeting_processing", null, "Transcription was cancelled.");
  });
  await until(page, () => document.getElementById("processing-banner").classList.contains("hidden"));
  assert.equal(await text(page, "processing-announcement"), "Transcription cancelled. The source audio is safe.");
  assert.equal(await text(page, "recovery-copy"), "Transcription was cancelled.");
  // The error no longer names the memory check: no override, plain retry.
  assert.equal(await shown(page, "load-model-anyway-button"), false);
  await page.click("#retry-processing-button");
  await settle(page);
  assert.deepEqual(await core(page, () => window.__core.calls.filter((c) => c.cmd === "retry_meeting_processing").at(-1).args),
    { id: "m1", allowLowMemory: false });
  await core(page, () => {
    const c = window.__core;
    Object.assign(c.meetings[0], { status: "ready", processing_error: null, transcript: "Done." });
    c.release("retry_meeting_processing", c.meetings[0]);
  });
  await until(page, () => document.getElementById("toast-message").textContent === "Transcription is ready.");
  assert.equal(await text(page, "meeting-status"), "Ready");
  await context.close();
  return problems;
});

scenario("the list groups, searches, filters and keeps a sound selection", async (browser) => {
  const xss = '<img src=x onerror="window.__pwned=1">';
  const list = [
    meeting({ id: "a", title: xss, started_at: iso(T0 - 60_000), local_notes: { summary_prompt: "Budget owner: Ana" } }),
    meeting({ id: "b", title: "Late one", started_at: new Date(2026, 4, 13, 23, 59).toISOString(), highlights: [3] }),
    meeting({ id: "c", title: "Kickoff", started_at: iso(T0 - 7 * 86400_000), status: "interrupted", processing_error: "The program stopped during the recording." }),
  ];
  const segments = { a: [{ start_seconds: 0, end_seconds: 2, text: "<b>not bold</b>", speaker: "<i>Ana</i>" }] };
  const { page, problems, context } = await open_page(browser, { seed: { meetings: list, segments } });
  // Home's recent list.
  assert.equal(await page.locator("#home-recent-list .recent-row").count(), 3);
  assert.match(await page.textContent('#home-recent-list [data-meeting-id="c"]'), /Needs attention/);
  await shoot(page, "home-recent");
  await page.click("#nav-meetings");
  await until(page, () => document.body.dataset.page === "meetings");
  const rows = () => page.$$eval("#meeting-list > *", (nodes) => nodes.map((node) => node.dataset.meetingId ?? node.textContent));
  assert.deepEqual(await rows(), ["Today", "a", "Yesterday", "b", "This month", "c"]);
  assert.equal(await text(page, "meetings-list-count"), "3");
  assert.equal(await text(page, "meeting-count"), "3");
  assert.equal(await page.$eval('[data-meeting-id="a"] .meeting-row-title', (node) => node.textContent), xss);
  assert.equal(await page.inputValue("#meeting-title"), xss);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.$eval("#transcript-body .turn-text", (node) => node.textContent), "<b>not bold</b>");
  assert.equal(await page.$eval("#transcript-body .turn-speaker", (node) => node.textContent), "<i>Ana</i>");
  assert.equal(await page.locator("#transcript-body b, #transcript-body i").count(), 0);
  assert.equal(await page.$eval('#meeting-list [data-meeting-id="a"]', (row) => row.getAttribute("aria-current")), "true");
  assert.match(await page.$eval('#meeting-list [data-meeting-id="c"]', (row) => row.textContent), /Needs attention/);

  await page.fill("#meeting-search", "ANA");
  assert.deepEqual(await rows(), ["Today", "a"]);
  await page.fill("#meeting-search", "");
  await page.click("#filter-highlights");
  assert.deepEqual(await rows(), ["Yesterday", "b"]);
  assert.equal(await page.getAttribute("#filter-highlights", "aria-pressed"), "true");
  await page.fill("#meeting-search", "nothing like this");
  assert.deepEqual(await rows(), ["No meetings match."]);
  assert.equal(await text(page, "meetings-list-count"), "3", "the count is of all meetings");
  await page.fill("#meeting-search", "");
  await page.click("#filter-all");

  // The interrupted meeting's banner.
  await page.click('#meeting-list [data-meeting-id="c"]');
  assert.equal(await text(page, "recovery-title"), "Tovalmie recovered the recording");
  assert.equal(await text(page, "meeting-status"), "Recovered");
  assert.equal(await shown(page, "load-model-anyway-button"), false);
  await shoot(page, "meetings-recovered");
  // Another meeting changes: the selection stays.
  await core(page, () => {
    const c = window.__core;
    c.meetings[1].title = "Late one, renamed";
    c.emit("meeting-state-changed", c.meetings[1]);
  });
  await settle(page);
  assert.equal(await page.inputValue("#meeting-title"), "Kickoff");
  // The selected meeting is deleted elsewhere: the first listed one is selected.
  await core(page, () => {
    const c = window.__core;
    const gone = c.meetings.pop();
    c.emit("meeting-state-changed", { ...c.meetings[0] });
    return gone.id;
  });
  await until(page, () => document.querySelector('#meeting-list [aria-current="true"]')?.dataset.meetingId === "a");
  assert.equal(await page.inputValue("#meeting-title"), xss);
  await context.close();
  return problems;
});

scenario("while the library loads the page says so, not that it is empty", async (browser) => {
  for (const [what, answer] of [["a list", { reply: [meeting()] }], ["no library", { error: "Could not open the meeting library" }],
    ["an empty library", { reply: [] }]]) {
    const { page, problems, context } = await open_page(browser, { seed: { hold: ["list_meetings"] }, ready: false });
    await until(page, () => window.__core?.count("list_meetings") === 1);
    const loading = async () => ({
      count: await text(page, "meeting-count"),
      recent: await text(page, "home-recent-list"),
      list: await text(page, "meeting-list"),
      listCount: await text(page, "meetings-list-count"),
      empty: await shown(page, "meetings-empty"),
      chooser: await shown(page, "meeting-stage-empty"),
    });
    const expected = {
      count: "…", recent: "Loading meetings…", list: "Loading meetings…", listCount: "…", empty: false, chooser: false,
    };
    assert.deepEqual(await loading(), expected, `${what}: before the reply`);
    await page.click("#nav-meetings");
    await until(page, () => document.body.dataset.page === "meetings");
    assert.deepEqual(await loading(), expected, `${what}: the Meetings page before the reply`);
    if (answer.reply?.length) await shoot(page, "meetings-loading", [[1180, 780]]);

    await core(page, ({ reply, error }) => window.__core.release("list_meetings", reply, error), answer);
    await until(page, () => document.body.dataset.ready === "true");
    if (answer.reply?.length) {
      assert.equal(await text(page, "meeting-count"), "1", what);
      assert.equal(await page.locator("#home-recent-list .recent-row").count(), 1, what);
    } else {
      assert.equal(await text(page, "meeting-count"), "0", what);
      assert.match(await text(page, "home-recent-list"), /^No meetings yet/, what);
      assert.equal(await shown(page, "meetings-empty"), true, what);
    }
    await context.close();
    assert.deepEqual(problems, [], what);
  }
  return [];
});
