import { test } from "node:test";
import assert from "node:assert/strict";

import {
  level_to_meter, level_word, recent_level_word, meter_bar_style, track_health_view,
  recording_health_view, update_recording_signals, initial_recording_signals,
  track_meter_value, record_button_view, stop_result_text, recording_check_notice,
  recording_check_gate, recording_start_ms, finalization_texts, recording_ended_elsewhere, recording_ended_text,
  RECORDING_ENDED_TEXT,
} from "../../ui/src/recording_view.js";

test("level_to_meter maps linear levels onto -54..-10 dBFS", () => {
  const cases = [
    [0, 0], [-0.5, 0], [NaN, 0], [undefined, 0],
    [0.001, 0],                 // -60 dBFS, below the floor
    [10 ** (-54 / 20), 0],      // the floor itself
    [0.01, 14 / 44],            // -40 dBFS
    [10 ** (-10 / 20), 1],      // the ceiling itself
    [0.5, 1], [1, 1], [4, 1],
  ];
  for (const [level, expected] of cases) {
    assert.ok(Math.abs(level_to_meter(level) - expected) < 1e-9, `level ${level}`);
  }
  assert.ok(Math.abs(level_to_meter(0.01) - 0.318) < 0.001);
});

test("level_word thresholds are exclusive", () => {
  const cases = [
    [1, "strong"], [0.73, "strong"], [0.72, "clear"], [0.41, "clear"], [0.4, "low"],
    [0.13, "low"], [0.12, "quiet"], [0, "quiet"],
  ];
  for (const [value, word] of cases) assert.equal(level_word(value), word, `value ${value}`);
});

test("recent_level_word words the loudest sample of the last 600 ms, at most 8", () => {
  const cases = [
    { name: "a loud sample holds the word while it is recent",
      steps: [[0.9, 0], [0, 120], [0, 600]], words: ["strong", "strong", "strong"] },
    { name: "older than 600 ms is dropped",
      steps: [[0.9, 0], [0, 601]], words: ["strong", "quiet"] },
    { name: "only the 8 newest samples count",
      steps: [[0.9, 0], [0, 10], [0, 20], [0, 30], [0, 40], [0, 50], [0, 60], [0, 70], [0, 80]],
      words: ["strong", "strong", "strong", "strong", "strong", "strong", "strong", "strong", "quiet"] },
    { name: "values are clamped and non-finite counts 0",
      steps: [[7, 0], [NaN, 1000], [-3, 1100], [Infinity, 1200]],
      words: ["strong", "quiet", "quiet", "quiet"] },
  ];
  for (const { name, steps, words } of cases) {
    const keeper = recent_level_word();
    assert.deepEqual(steps.map(([value, time]) => keeper(value, time)), words, name);
  }
  // Each track has its own keeper.
  const a = recent_level_word();
  const b = recent_level_word();
  a(1, 0);
  assert.equal(b(0, 10), "quiet");
});

test("meter bars keep a minimum height and scale with the value", () => {
  const silent = meter_bar_style(0, 0, 0);
  assert.equal(silent.height, 10);
  assert.ok(Math.abs(silent.opacity - 0.25) < 1e-9);
  // Bar 8 is the tallest (86 %); at full value and t chosen so |sin| = 1 it reaches it.
  const t = (Math.PI / 2 - 0.82 * 8) * 310;
  const full = meter_bar_style(8, 1, t);
  assert.ok(Math.abs(full.height - 86) < 1e-6);
  assert.ok(Math.abs(full.opacity - 0.97) < 1e-9);
});

const healthy = {
  written_seconds: 65, write_age_seconds: 0.4, signal_age_seconds: 0.3,
  dropped_samples: 0, write_failed: false, capture_failed: false,
};

test("track_health_view: warnings in order of importance", () => {
  const cases = [
    { name: "write failure outranks everything", label: "Microphone",
      health: { ...healthy, write_failed: true, capture_failed: true, dropped_samples: 4 },
      warning: "Microphone could not be saved. Stop recording and check free disk space and the recording folder." },
    { name: "capture failure", label: "Meeting audio",
      health: { ...healthy, capture_failed: true, write_age_seconds: 9 },
      warning: "Meeting audio capture reported an error. Check the audio device before continuing." },
    { name: "stalled file", label: "Meeting audio", elapsed: 10,
      health: { ...healthy, write_age_seconds: 3.5, dropped_samples: 2 },
      warning: "Meeting audio file stopped updating. Check the recorder before continuing." },
    { name: "a stall is not judged in the first 3 s", label: "Meeting audio", elapsed: 3,
      health: { ...healthy, write_age_seconds: 3.5 }, warning: "" },
    { name: "dropped samples", label: "Microphone",
      health: { ...healthy, dropped_samples: 1 },
      warning: "Microphone lost some audio because the computer could not keep up. Close other apps before continuing." },
    { name: "silent microphone after 12 s", label: "Microphone", elapsed: 12.1, hadSignal: false,
      health: { ...healthy, signal_age_seconds: null },
      warning: "No microphone sound detected. Check the selected input and mute switch." },
    { name: "silent microphone at 12 s is not yet a warning", label: "Microphone", elapsed: 12,
      hadSignal: false, health: { ...healthy, signal_age_seconds: null }, warning: "" },
    { name: "silent meeting audio is never a warning", label: "Meeting audio", elapsed: 300,
      hadSignal: false, health: { ...healthy, signal_age_seconds: null }, warning: "" },
  ];
  for (const c of cases) {
    const view = track_health_view(c.health, c.label, c.elapsed ?? 20, c.hadSignal ?? true);
    assert.equal(view.warning, c.warning, c.name);
  }
});

test("track_health_view: signal, file line and updating", () => {
  const cases = [
    { name: "no health yet", health: null, hadSignal: true,
      view: { signal: "Checking audio…", written: "Waiting for the audio file…", warning: "", updating: false } },
    { name: "sound now", health: healthy, hadSignal: true,
      view: { signal: "Sound detected", written: "Written to file: 1:05", warning: "", updating: true } },
    { name: "quiet after sound", health: { ...healthy, signal_age_seconds: 2 }, hadSignal: true,
      view: { signal: "Quiet now; sound was detected", written: "Written to file: 1:05", warning: "", updating: true } },
    { name: "never heard", health: { ...healthy, signal_age_seconds: null, written_seconds: 0 }, hadSignal: false,
      view: { signal: "Waiting for sound", written: "Waiting for the audio file…", warning: "", updating: false } },
    { name: "capture error keeps the file line", health: { ...healthy, capture_failed: true }, hadSignal: true,
      view: { signal: "Capture error", written: "Written to file: 1:05",
        warning: "Microphone capture reported an error. Check the audio device before continuing.", updating: false } },
    { name: "a write 3 s old still counts as updating", health: { ...healthy, write_age_seconds: 3 }, hadSignal: true,
      view: { signal: "Sound detected", written: "Written to file: 1:05", warning: "", updating: true } },
  ];
  for (const c of cases) {
    assert.deepEqual(track_health_view(c.health, "Microphone", 5, c.hadSignal), c.view, c.name);
  }
});

test("recording signals: once heard stays heard, reset for another meeting", () => {
  let signals = initial_recording_signals("m1");
  signals = update_recording_signals(signals, "m1", {
    microphone: 0.00001, system_audio: 0.00003,
    microphone_health: { ...healthy, signal_age_seconds: null }, system_health: null,
  });
  assert.deepEqual([signals.microphone, signals.system], [false, true], "level above the floor");
  signals = update_recording_signals(signals, "m1", {
    microphone: 0, system_audio: 0,
    microphone_health: { ...healthy, signal_age_seconds: 40 }, system_health: null,
  });
  assert.deepEqual([signals.microphone, signals.system], [true, true], "core saw sound once");
  signals.microphoneWarned = true;
  signals = update_recording_signals(signals, "m1", null);
  assert.equal(signals.microphoneWarned, true);
  signals = update_recording_signals(signals, "m2", null);
  assert.deepEqual(signals, initial_recording_signals("m2"));
});

test("recording_health_view: hint, joined warnings and summary", () => {
  const silentSystem = { ...healthy, signal_age_seconds: null };
  const reply = { microphone_health: healthy, system_health: silentSystem };
  const heardMicOnly = { microphone: true, system: false };
  const cases = [
    { name: "hint after 90 s when only the microphone was heard",
      reply, elapsed: 91, signals: heardMicOnly, hint: true },
    { name: "no hint at 90 s", reply, elapsed: 90, signals: heardMicOnly, hint: false },
    { name: "no hint without microphone signal",
      reply, elapsed: 120, signals: { microphone: false, system: false }, hint: false },
    { name: "no hint once meeting audio was heard",
      reply, elapsed: 120, signals: { microphone: true, system: true }, hint: false },
    { name: "no hint without system health",
      reply: { microphone_health: healthy, system_health: null }, elapsed: 120, signals: heardMicOnly, hint: false },
    { name: "no hint while the system track warns",
      reply: { microphone_health: healthy, system_health: { ...silentSystem, dropped_samples: 5 } },
      elapsed: 120, signals: heardMicOnly, hint: false },
  ];
  for (const c of cases) {
    assert.equal(recording_health_view(c.reply, c.elapsed, c.signals).showHint, c.hint, c.name);
  }

  const both = recording_health_view(
    { microphone_health: { ...healthy, signal_age_seconds: null }, system_health: { ...healthy, write_failed: true } },
    20, { microphone: false, system: true });
  assert.equal(both.warning,
    "No microphone sound detected. Check the selected input and mute switch. "
    + "Meeting audio could not be saved. Stop recording and check free disk space and the recording folder.");
  assert.equal(both.summary, "Checking audio files. Your final transcript will be prepared after Stop.");

  const fine = recording_health_view({ microphone_health: healthy, system_health: healthy }, 20,
    { microphone: true, system: true });
  assert.equal(fine.warning, "");
  assert.equal(fine.summary,
    "Both tracks are saved on this device as you record. Parakeet prepares the transcript after Stop.");
  assert.equal(recording_health_view(null, 0, { microphone: false, system: false }).microphone.signal,
    "Checking audio…");
});

test("track_meter_value empties a track that has been quiet for over a second", () => {
  const cases = [
    [null, 0.5, 1], [{ ...healthy, signal_age_seconds: 1 }, 0.5, 1],
    [{ ...healthy, signal_age_seconds: 1.2 }, 0.5, 0], [{ ...healthy, signal_age_seconds: null }, 0.5, 1],
    [healthy, 0, 0],
  ];
  for (const [health, level, expected] of cases) {
    assert.equal(track_meter_value(health, level), expected, JSON.stringify([health?.signal_age_seconds, level]));
  }
});

test("record_button_view follows starting, processing and the model", () => {
  const base = { recording: false, processing: false, startingRecording: false,
    processingMeetingId: null, modelDownloaded: true };
  const cases = [
    { name: "idle", state: base,
      view: { disabled: false, label: "Start recording", detail: "Microphone + meeting audio",
        reason: "", showProgressLink: false } },
    { name: "idle without a model", state: { ...base, modelDownloaded: false },
      view: { disabled: false, label: "Start recording", detail: "Microphone + meeting audio",
        reason: "You can record audio now. Download Parakeet to transcribe it afterwards.", showProgressLink: false } },
    { name: "starting", state: { ...base, startingRecording: true },
      view: { disabled: true, label: "Starting recording…", detail: "Microphone + meeting audio",
        reason: "Allow audio access if your computer asks. Recording begins when the devices are ready.",
        showProgressLink: false } },
    { name: "processing", state: { ...base, processing: true, processingMeetingId: "m1", modelDownloaded: false },
      view: { disabled: true, label: "Finishing previous transcript…", detail: "Your audio stays saved",
        reason: "Wait for the previous transcript, or view its progress and cancel transcription to record again. The saved audio is kept.",
        showProgressLink: true } },
    { name: "recording", state: { ...base, recording: true },
      view: { disabled: true, label: "Start recording", detail: "Microphone + meeting audio",
        reason: "", showProgressLink: false } },
  ];
  for (const c of cases) assert.deepEqual(record_button_view(c.state), c.view, c.name);
});

test("stop_result_text", () => {
  const cases = [
    [{ id: "a", status: "ready" }, [], false, "Your recording is saved and the transcript is ready."],
    [{ id: "a", status: "ready" }, ["a"], true, ""],
    [{ id: "a", status: "recorded" }, [], true, "Audio saved. Transcription did not finish. You can retry it from this meeting."],
    [{ id: "a", status: "recorded" }, ["b"], false, "Audio saved. Download Parakeet, then choose Retry transcription."],
  ];
  for (const [meeting, reported, model, text] of cases) {
    assert.equal(stop_result_text(meeting, new Set(reported), model), text, JSON.stringify([meeting, reported, model]));
  }
});

test("finalization texts per phase", () => {
  assert.deepEqual(finalization_texts("stopping_audio"), {
    announcement: "Audio saved. Preparing the transcript.",
    copy: "Closing the microphone and system-audio tracks…" });
  assert.deepEqual(finalization_texts("waiting_for_processing"), {
    announcement: "Waiting for the previous transcription. Your audio is saved.",
    copy: "Waiting for the file import to finish — this meeting is next…" });
  assert.deepEqual(finalization_texts("preparing_audio"), {
    announcement: "Audio saved. Preparing the transcript.",
    copy: "Audio tracks closed. Preparing the final transcript…" });
});

test("recording_start_ms falls back to now", () => {
  assert.equal(recording_start_ms("2026-03-01T10:00:00Z", 5), Date.UTC(2026, 2, 1, 10));
  assert.equal(recording_start_ms("not a time", 5), 5);
  assert.equal(recording_start_ms(null, 7), 7);
});

const track = (overrides = {}) => ({
  written_seconds: 30, sound_detected: true, finalized: true, had_errors: false, ...overrides });

test("recording_check_notice: warnings name each troubled track", () => {
  const cases = [
    { name: "missing microphone entry", check: { microphone: null, system: track() },
      copy: "Microphone: saved audio could not be confirmed." },
    { name: "unfinalized system track and a silent microphone",
      check: { microphone: track({ sound_detected: false }), system: track({ finalized: false }) },
      copy: "Microphone: no sound was detected. Check the input, mute switch or call output before your next recording. "
        + "Meeting audio: saved audio could not be confirmed." },
    { name: "nothing written outranks errors", check: { microphone: track({ written_seconds: 0, had_errors: true }), system: track() },
      copy: "Microphone: saved audio could not be confirmed." },
    { name: "errors on both",
      check: { microphone: track({ had_errors: true, sound_detected: false }), system: track({ had_errors: true }) },
      copy: "Microphone: capture or file updates had a problem. Play the audio and check for gaps. "
        + "Meeting audio: capture or file updates had a problem. Play the audio and check for gaps." },
  ];
  for (const c of cases) {
    assert.deepEqual(recording_check_notice(c.check, { status: "ready" }),
      { title: "Check this recording", copy: c.copy, warning: true, subtle: false }, c.name);
  }
});

test("recording_check_notice: positive, subtle and none", () => {
  assert.equal(recording_check_notice(null, { status: "ready" }), null);
  const good = { microphone: track(), system: track() };
  assert.deepEqual(recording_check_notice(good, { status: "ready" }), {
    title: "Your recording is saved",
    copy: "Sound was detected on both channels and both audio files were finalized. Your transcript is ready. Play a sample to check it captured what you expected.",
    warning: false, subtle: false });
  assert.match(recording_check_notice(good, { status: "recorded" }).copy, /Your transcript is not ready yet\. Play/);
  assert.deepEqual(recording_check_notice({ microphone: track(), system: track({ sound_detected: false }) }, { status: "ready" }), {
    title: "", copy: "No meeting audio detected. This is normal if only you were speaking.", warning: false, subtle: true });
});

test("recording_check_gate shows a positive notice for one meeting only", () => {
  const positive = { title: "Your recording is saved", copy: "", warning: false, subtle: false };
  const warning = { title: "Check this recording", copy: "", warning: true, subtle: false };
  const subtle = { title: "", copy: "", warning: false, subtle: true };
  const store = (entries) => (key) => entries[key] ?? null;
  const cases = [
    { name: "first positive claims the slot", notice: positive, stored: {}, gate: { show: true, claim: true } },
    { name: "the claimed meeting shows again", notice: positive,
      stored: { "tovalmie-first-check-meeting": "m1" }, gate: { show: true, claim: false } },
    { name: "another meeting's positive stays hidden", notice: positive,
      stored: { "tovalmie-first-check-meeting": "m0" }, gate: { show: false, claim: false } },
    { name: "after a reviewed positive nothing positive shows", notice: positive,
      stored: { "tovalmie-first-check-reviewed": "true" }, gate: { show: false, claim: false } },
    { name: "warnings show whatever the positive slot", notice: warning,
      stored: { "tovalmie-first-check-meeting": "m0", "tovalmie-first-check-reviewed": "true" }, gate: { show: true, claim: false } },
    { name: "subtle notices show per meeting", notice: subtle, stored: {}, gate: { show: true, claim: false } },
    { name: "dismissed meeting shows nothing", notice: warning,
      stored: { "tovalmie-check-dismissed:m1": "true" }, gate: { show: false, claim: false } },
    { name: "no notice", notice: null, stored: {}, gate: { show: false, claim: false } },
  ];
  for (const c of cases) {
    assert.deepEqual(recording_check_gate(c.notice, "m1", store(c.stored)), c.gate, c.name);
  }
});

test("recording_ended_elsewhere: only the running console's meeting leaving \"recording\"", () => {
  const ended = { id: "m1", status: "interrupted", processing_error: "Failed to write audio track: No space left" };
  const cases = [
    ["the console's meeting ended", true, "m1", ended, true],
    ["still recording", true, "m1", { id: "m1", status: "recording" }, false],
    ["another meeting", true, "m1", { id: "m2", status: "ready" }, false],
    ["no console running", false, "m1", ended, false],
    ["no payload", true, "m1", null, false],
  ];
  for (const [name, recording, active, meeting, expected] of cases) {
    assert.equal(recording_ended_elsewhere(recording, active, meeting), expected, name);
  }
  assert.equal(recording_ended_text(ended), `${RECORDING_ENDED_TEXT} Failed to write audio track: No space left`);
  assert.equal(recording_ended_text({ id: "m1", status: "interrupted", processing_error: null }), RECORDING_ENDED_TEXT);
});
