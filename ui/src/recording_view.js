// What the recording console shows, computed from plain values: level meters and words,
// track health, the record button's state, the stop's progress texts and the receipt
// notice shown after a recording. No DOM access here, so node can test it.

import { format_duration } from "./format.js";

// ---- meters and level words

// Base heights (percent) of the 22 bars of a track meter.
export const METER_BASE_HEIGHTS = [
  24, 42, 62, 35, 78, 48, 28, 58, 86, 54, 32, 69, 44, 73, 36, 58, 26, 48, 66, 34, 55, 29,
];

// A linear level 0..1 to a meter value 0..1: -54 dBFS and below read 0, -10 dBFS and above 1.
export function level_to_meter(level) {
  if (!(level > 0)) return 0;
  const value = (20 * Math.log10(level) + 54) / 44;
  return Math.min(1, Math.max(0, value));
}

export function level_word(value) {
  if (value > 0.72) return "strong";
  if (value > 0.4) return "clear";
  if (value > 0.12) return "low";
  return "quiet";
}

const RECENT_WINDOW_MS = 600;
const RECENT_MAX_SAMPLES = 8;

// A keeper that words the loudest of the recent values, so the word does not flicker
// between two polls of a voice.
export function recent_level_word() {
  const samples = []; // { value, time }, oldest first
  return (value, time) => {
    const clean = Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
    samples.push({ value: clean, time });
    while (samples.length > 0 && samples[0].time < time - RECENT_WINDOW_MS) samples.shift();
    while (samples.length > RECENT_MAX_SAMPLES) samples.shift();
    return level_word(Math.max(...samples.map((sample) => sample.value)));
  };
}

// Height (percent) and opacity of bar `index` for a meter value at high-resolution time t (ms).
export function meter_bar_style(index, value, t) {
  const base = METER_BASE_HEIGHTS[index % METER_BASE_HEIGHTS.length];
  const r = 0.38 + Math.abs(Math.sin(0.82 * index + t / 310)) * 0.62;
  return { height: Math.max(10, base * value * r), opacity: 0.25 + value * r * 0.72 };
}

// ---- track health

// A track counts as having had signal once the core saw sound on it or its level rose
// above the noise floor; that never goes back for the same recording.
const SIGNAL_LEVEL = 0.00002;

export function initial_recording_signals(meetingId = null) {
  return { meetingId, microphone: false, system: false, microphoneWarned: false };
}

export function update_recording_signals(signals, meetingId, reply) {
  const next = signals && signals.meetingId === meetingId
    ? { ...signals }
    : initial_recording_signals(meetingId);
  if (!reply) return next;
  const heard = (health, level) =>
    (health != null && health.signal_age_seconds != null) || Number(level) > SIGNAL_LEVEL;
  if (heard(reply.microphone_health, reply.microphone)) next.microphone = true;
  if (heard(reply.system_health, reply.system_audio)) next.system = true;
  return next;
}

const MIC_SILENCE_SECONDS = 12;
const STALE_WRITE_SECONDS = 3;

export function track_health_view(health, label, elapsed, hadSignal) {
  if (!health) {
    return {
      signal: "Checking audio…",
      written: "Waiting for the audio file…",
      warning: "",
      updating: false,
    };
  }
  let warning = "";
  if (health.write_failed) {
    warning = `${label} could not be saved. Stop recording and check free disk space and the recording folder.`;
  } else if (health.capture_failed) {
    warning = `${label} capture reported an error. Check the audio device before continuing.`;
  } else if (health.write_age_seconds > STALE_WRITE_SECONDS && elapsed > STALE_WRITE_SECONDS) {
    warning = `${label} file stopped updating. Check the recorder before continuing.`;
  } else if (health.dropped_samples > 0) {
    warning = `${label} lost some audio because the computer could not keep up. Close other apps before continuing.`;
  } else if (label === "Microphone" && !hadSignal && elapsed > MIC_SILENCE_SECONDS) {
    warning = "No microphone sound detected. Check the selected input and mute switch.";
  }
  let signal = "Waiting for sound";
  if (health.capture_failed) signal = "Capture error";
  else if (hadSignal) {
    signal = health.signal_age_seconds != null && health.signal_age_seconds < 2
      ? "Sound detected"
      : "Quiet now; sound was detected";
  }
  const written = health.written_seconds > 0
    ? `Written to file: ${format_duration(health.written_seconds)}`
    : "Waiting for the audio file…";
  const updating = !health.write_failed && !health.capture_failed
    && health.write_age_seconds <= STALE_WRITE_SECONDS && health.written_seconds > 0;
  return { signal, written, warning, updating };
}

const MEETING_AUDIO_HINT_SECONDS = 90;

export const MEETING_AUDIO_HINT =
  "No meeting audio detected yet. If others are talking, check your call’s output and the system sound settings.";
export const HEALTH_STALE_SUMMARY = "Recording status unavailable. Checking the recorder…";
export const HEALTH_STALE_WARNING =
  "Audio-file updates cannot be confirmed. Check the recorder before continuing.";

// Everything the console's health area shows for one level reply (or none yet).
export function recording_health_view(reply, elapsed, signals) {
  const microphone = track_health_view(
    reply?.microphone_health ?? null, "Microphone", elapsed, signals.microphone);
  const system = track_health_view(
    reply?.system_health ?? null, "Meeting audio", elapsed, signals.system);
  const showHint = elapsed > MEETING_AUDIO_HINT_SECONDS && signals.microphone && !signals.system
    && reply?.system_health != null && system.warning === "";
  const warning = [microphone.warning, system.warning].filter((text) => text !== "").join(" ");
  const summary = microphone.updating && system.updating
    ? "Both tracks are saved on this device as you record. Parakeet prepares the transcript after Stop."
    : "Checking audio files. Your final transcript will be prepared after Stop.";
  return { microphone, system, showHint, warning, summary };
}

// The meter value of one track: a track that has not carried sound for over a second reads
// empty even when the level cell still holds an older value.
export function track_meter_value(health, level) {
  if (health && health.signal_age_seconds != null && health.signal_age_seconds > 1) return 0;
  return level_to_meter(Number(level) || 0);
}

// ---- start and stop

// When the active recording started, in ms since the epoch; now when the time is unreadable.
export function recording_start_ms(startedAt, now = Date.now()) {
  const parsed = typeof startedAt === "string" ? Date.parse(startedAt) : NaN;
  return Number.isFinite(parsed) ? parsed : now;
}

// The Home start button, its detail and reason lines and the progress link.
export function record_button_view({ recording, processing, startingRecording, processingMeetingId, modelDownloaded }) {
  let label = "Start recording";
  if (startingRecording) label = "Starting recording…";
  else if (processing) label = "Finishing previous transcript…";
  let reason = "";
  if (processing) {
    reason = "Wait for the previous transcript, or view its progress and cancel transcription to record again. The saved audio is kept.";
  } else if (startingRecording) {
    reason = "Allow audio access if your computer asks. Recording begins when the devices are ready.";
  } else if (!modelDownloaded) {
    reason = "You can record audio now. Download Parakeet to transcribe it afterwards.";
  }
  return {
    disabled: Boolean(recording || processing || startingRecording),
    label,
    detail: processing ? "Your audio stays saved" : "Microphone + meeting audio",
    reason,
    showProgressLink: Boolean(processing && processingMeetingId),
  };
}

// Texts while the core closes the tracks of a stopped recording.
export function finalization_texts(phase) {
  const announcement = phase === "waiting_for_processing"
    ? "Waiting for the previous transcription. Your audio is saved."
    : "Audio saved. Preparing the transcript.";
  let copy = "Audio tracks closed. Preparing the final transcript…";
  if (phase === "stopping_audio") copy = "Closing the microphone and system-audio tracks…";
  else if (phase === "waiting_for_processing") {
    copy = "Waiting for the file import to finish — this meeting is next…";
  }
  return { announcement, copy };
}

// What the page says once the stop's reply arrives; empty when an event already told.
export function stop_result_text(meeting, reportedProcessing, modelDownloaded) {
  if (reportedProcessing.has(meeting.id)) return "";
  if (meeting.status === "ready") return "Your recording is saved and the transcript is ready.";
  if (modelDownloaded) return "Audio saved. Transcription did not finish. You can retry it from this meeting.";
  return "Audio saved. Download Parakeet, then choose Retry transcription.";
}

// The core ended the recording on its own (an audio track could not be written): the
// meeting of the running console came back in another state. The text to show then.
export const RECORDING_ENDED_TEXT = "The recording stopped because its audio could not be saved.";

export function recording_ended_elsewhere(recording, activeMeetingId, meeting) {
  return Boolean(recording && meeting?.id != null && meeting.id === activeMeetingId && meeting.status !== "recording");
}

export function recording_ended_text(meeting) {
  return meeting?.processing_error ? `${RECORDING_ENDED_TEXT} ${meeting.processing_error}` : RECORDING_ENDED_TEXT;
}

// The eyebrow over the console.
export function recording_eyebrow(startedAt, formatDate) {
  const parsed = typeof startedAt === "string" ? Date.parse(startedAt) : NaN;
  return Number.isFinite(parsed) ? `Recording · ${formatDate(startedAt, false)}` : "Recording";
}

export function highlight_chip_text(seconds) {
  return `✦ ${format_duration(seconds)}`;
}

// ---- the receipt of a finished recording

export function recording_check_notice(check, meeting) {
  if (!check) return null;
  const sentences = [];
  const tracks = [["Microphone", check.microphone, true], ["Meeting audio", check.system, false]];
  for (const [label, track, isMicrophone] of tracks) {
    if (!track || !track.finalized || !(track.written_seconds > 0)) {
      sentences.push(`${label}: saved audio could not be confirmed.`);
    } else if (track.had_errors) {
      sentences.push(`${label}: capture or file updates had a problem. Play the audio and check for gaps.`);
    } else if (isMicrophone && !track.sound_detected) {
      sentences.push(`${label}: no sound was detected. Check the input, mute switch or call output before your next recording.`);
    }
  }
  if (sentences.length > 0) {
    return { title: "Check this recording", copy: sentences.join(" "), warning: true, subtle: false };
  }
  if (check.system?.sound_detected) {
    const ready = meeting?.status === "ready"
      ? " Your transcript is ready."
      : " Your transcript is not ready yet.";
    return {
      title: "Your recording is saved",
      copy: `Sound was detected on both channels and both audio files were finalized.${ready} Play a sample to check it captured what you expected.`,
      warning: false,
      subtle: false,
    };
  }
  return {
    title: "",
    copy: "No meeting audio detected. This is normal if only you were speaking.",
    warning: false,
    subtle: true,
  };
}

export const CHECK_DISMISSED_PREFIX = "tovalmie-check-dismissed:";
export const FIRST_CHECK_MEETING = "tovalmie-first-check-meeting";
export const FIRST_CHECK_REVIEWED = "tovalmie-first-check-reviewed";

// Whether a notice may show for this meeting, given the stored keys (a get(key) function).
// A positive notice is shown for one meeting only, the first one to reach it; `claim` says
// that this meeting should be stored as that one.
export function recording_check_gate(notice, meetingId, get) {
  if (!notice) return { show: false, claim: false };
  if (get(CHECK_DISMISSED_PREFIX + meetingId) === "true") return { show: false, claim: false };
  if (notice.warning || notice.subtle) return { show: true, claim: false };
  if (get(FIRST_CHECK_REVIEWED) === "true") return { show: false, claim: false };
  const first = get(FIRST_CHECK_MEETING);
  if (first != null && first !== "" && first !== meetingId) return { show: false, claim: false };
  return { show: true, claim: first == null || first === "" };
}
