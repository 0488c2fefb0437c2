// Recording sessions: the start that opens both tracks and inserts the meeting, the
// stop that releases the devices, finalises the tracks and stores the receipt, and the
// live level query of the page.
//
// A recording is always two tracks in one new folder: "microphone.wav" (the input
// device) and "system-audio.wav" (the monitor of the default output device); the mix
// "meeting.wav" is only named here and built by processing.
//
// Meeting status transitions made here:
//   (no row)    -> "recording"    `start_recording_session` (one INSERT)
//   "recording" -> "processing"   `stop_recording_session`, with the transcription job
//                                 "running"
//   "recording" -> "interrupted"  `stop_recording_session` when a track writer failed:
//                                 tracks repaired, the writer's text kept in
//                                 `processing_error`
// A process that ends without a stop leaves "recording", which start-up repairs.
//
// What a failed start leaves: its folder and any track file already created stay on
// disk; no row; no session. Devices opened so far are released and writers finish
// their files by themselves.
//
// The stop never waits for a device: the microphone stream and the system-audio pump
// are handed to detached release threads, each watched by a detached thread that logs
// when the release takes too long. It waits only for the two writers and at most 500 ms
// for the pump's acknowledgement.
//
// Threads and locks: `start_recording_session` and `stop_recording_session` run on a
// worker thread with the library lock held by the caller for the whole call (so they
// never run together). `read_recording_levels` only tries the library lock and may run
// on any thread. Capture callbacks and the release threads take no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "audio/microphone.h"
#include "audio/track_writer.h"
#include "core/state.h"
#include "meeting/jobs.h"
#include "meeting/page_json.h"
#include "meeting/records.h"
#include "recording/track_health.h"
#include "util/time.h"

namespace tovalmie {

inline constexpr std::string_view kMeetingAlreadyRecording = "A meeting is already being recorded";
inline constexpr std::string_view kNoMeetingRecording = "No meeting is currently recording";
// Placeholders: the system's or the database's text.
inline constexpr std::string_view kMeetingFolderCreateFailed = "Failed to create meeting recording folder: {}";
inline constexpr std::string_view kMeetingSaveFailed = "Failed to save meeting: {}";
inline constexpr std::string_view kMeetingFinalizeFailed = "Failed to finalize meeting record: {}";

// How long the stop waits for the pump's acknowledgement, and how long the watchers
// wait for a device release before they log it as stuck.
inline constexpr std::chrono::milliseconds kSystemAudioStopAckWait{500};
inline constexpr std::chrono::milliseconds kMicrophoneTeardownLimit{10'000};
inline constexpr std::chrono::milliseconds kSystemAudioTeardownLimit{20'000};

// Starts a recording. The caller holds the library lock. Refuses with `library_error`
// or `kMeetingAlreadyRecording`; then the folder ("Failed to create meeting recording
// folder: {}"), the microphone and the system audio (their own texts, passed on), and
// the row ("Failed to save meeting: {}"). On success `active_recording` holds the
// session and the reply is the new meeting ("recording", `created_at` = `started_at`).
// The level cells are zeroed once the folder exists. `clock` gives the start's times
// and the writers' clock.
std::expected<Meeting, std::string> start_recording_session(LibraryState& library, std::string_view title,
                                                            const std::optional<std::string>& microphone_name,
                                                            const std::optional<std::string>& recording_directory,
                                                            const Clock& clock = {});

// Stops the active recording. The caller holds the library lock. Errors:
// `kNoMeetingRecording`; the first track writer's text (the devices are still released,
// the receipt stored, and the meeting set "interrupted" with its repaired tracks);
// "Failed to finalize meeting record: {}". On success the meeting is "processing", its
// transcription job "running", and the reply names the planned "meeting.wav".
std::expected<Meeting, std::string> stop_recording_session(LibraryState& library, const Clock& clock = {});

// One track's receipt from its counters (read after its writer was joined):
// `written_samples` / max(rate, 1) seconds; sound when a signal was ever seen; errors
// when the write or the capture failed, the writer stalled or a sample was dropped.
SavedTrackCheck saved_track_check(const TrackStats& stats, std::uint32_t sample_rate);

// The device release threads and their watchers, each pair joined by a one-shot
// channel. The workers signal when done; a watcher logs at info when the signal comes,
// and an error when `limit` passes first or the worker ended without signalling.
void microphone_release_worker(MicrophoneStream stream, std::promise<void> done);
void microphone_teardown_watcher(std::future<void> done,
                                 std::chrono::milliseconds limit = kMicrophoneTeardownLimit);
// Waits for the pump thread (which releases the stream as it ends), then signals.
void system_audio_release_worker(std::thread pump, std::promise<void> done);
void system_audio_teardown_watcher(std::future<void> done,
                                   std::chrono::milliseconds limit = kSystemAudioTeardownLimit);

// The page's live view of a recording: both level cells, and one health per track of
// the active recording (none without a recording or for a track it lacks).
struct RecordingLevels {
  float microphone = 0.0f;
  float system_audio = 0.0f;
  std::optional<TrackHealth> microphone_health;
  std::optional<TrackHealth> system_health;
};

// Tries the library lock without waiting: none when it is busy. `now` is compared with
// the recording's start instant.
std::optional<RecordingLevels> read_recording_levels(Guarded<LibraryState>& library,
                                                     MonoTime now = now_monotonic());

// {"microphone", "system_audio", "microphone_health", "system_health"} in that order,
// the levels as 32-bit floats; "null" for none.
std::string serialize_recording_levels(const std::optional<RecordingLevels>& levels);

}  // namespace tovalmie
