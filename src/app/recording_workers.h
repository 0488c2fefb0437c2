// The bodies of the recording commands as the page drives them: start a meeting
// recording, stop it and wait for the processing slot, retry or cancel processing, ask
// whether a recording runs, read a stopped recording's receipt; and the import, the
// microphone test and the audio retention around them.
//
// What the page sees of a recording's road:
//   start  -> tray Recording, "meeting-state-changed" (status "recording")
//   stop   -> "meeting-finalization-progress" stopping_audio, then preparing_audio,
//             "meeting-state-changed" ("processing"), tray Transcribing, possibly
//             waiting_for_processing while another meeting holds the slot, processing's
//             own events, tray Idle; the reply is the meeting "ready" or "recorded"
// `recording_starting` is set by a start and cleared by a failed start (except one
// refused because a recording already runs, whose flag belongs to that recording) and
// by every stop.
//
// The one stopped meeting that waits for the processing slot is named in
// `queued_meeting`; a cancel of it is acted on at its next refusal and ends the stop
// with the meeting "recorded", not with an error.
//
// Threads and locks: the workers run on the blocking pool with no lock held and take
// the locks one at a time (settings, microphone test, library, waiting meeting,
// processing slot), never two together. `request_processing_cancel`,
// `query_recording_active`, `stop_microphone_test` and `read_microphone_test_level` run
// on the main thread; the cancel and the test's two only take short locks that no
// worker holds across device or database work; the recording query only tries the
// library lock. Tray changes and events are handed over and never waited for.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/shell.h"
#include "core/state.h"
#include "meeting/jobs.h"
#include "meeting/records.h"
#include "util/time.h"

namespace tovalmie {

inline constexpr std::string_view kFinalizationProgressEvent = "meeting-finalization-progress";
inline constexpr std::string_view kPhaseStoppingAudio = "stopping_audio";
inline constexpr std::string_view kPhasePreparingAudio = "preparing_audio";
inline constexpr std::string_view kPhaseWaitingForProcessing = "waiting_for_processing";
inline constexpr std::string_view kUnloadReasonRecordOnly = "record_only_meeting";
// Placeholder: the id of the meeting that holds the processing slot.
inline constexpr std::string_view kRetryWhileProcessing = "Meeting {} is already being processed";
inline constexpr std::string_view kWaitingCancelledText =
    "Processing was cancelled while this meeting waited for another job to finish. The recording is saved — retry "
    "processing any time.";

// How a stop waits for the processing slot: one attempt per `retry_interval`, and
// "waiting_for_processing" at the first refusal and then at most once per
// `event_interval`. Tests inject the clock and the sleep.
struct ProcessingWait {
  std::chrono::milliseconds retry_interval{750};
  std::chrono::seconds event_interval{3};
  std::function<MonoTime()> monotonic = now_monotonic;
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
};

// "start_meeting_recording": stops a running microphone test, lets an idle model go,
// sets `recording_starting`, starts the recording session (the title made by
// `meeting_title_or_default`; no name: the default input device), marks the meeting
// for notes when local notes are on, sets the tray to Recording and sends
// "meeting-state-changed". Errors: those of `start_recording_session`, unchanged.
std::expected<Meeting, std::string> start_recording_worker(AppState& state, const Shell& shell, std::string_view title,
                                                           const std::optional<std::string>& microphone_name);

// "stop_meeting_recording": stops the recording and processes it, waiting for the
// processing slot while another meeting holds it (see above). The reply is the meeting
// as processing or the waiting cancel left it; an error is the stop's text ("No
// meeting is currently recording", a track writer's text, "Failed to finalize meeting
// record: {}") or processing's failure to store.
std::expected<Meeting, std::string> finish_recording_worker(AppState& state, const Shell& shell,
                                                            const ProcessingWait& wait = {});

// "retry_meeting_processing": refuses at once while any meeting holds the slot
// ("Meeting {id} is already being processed" with the holder's id), marks the meeting
// for processing ("Meeting not found", "Failed to queue transcription: {}"), sends
// "meeting-state-changed" and processes it. The tray does not change.
std::expected<Meeting, std::string> retry_processing_worker(AppState& state, const Shell& shell, std::string_view id,
                                                            bool allow_low_memory);

// "cancel_meeting_processing": true when `id` is the meeting being processed (its run
// ends after the current window) or the stopped meeting waiting for the slot.
bool request_processing_cancel(AppState& state, std::string_view id);

// Ends the running recording when one of its track writers fails (a full disk): it is
// stopped as "stop_meeting_recording" stops it, which releases the devices, keeps the
// audio written so far and leaves the meeting "interrupted" with the writer's text; the
// tray goes back to idle and "meeting-state-changed" tells the page, which asked for
// nothing. A thread of its own looks at the writers' counters every 250 ms and ends
// with the recording (or with the state). Call right after a successful start.
void watch_recording_writers(const std::shared_ptr<AppState>& state, const Shell& shell);

// "is_meeting_recording", and the tray's toggle: whether a recording runs. Never waits:
// while the library lock is busy, the answer is `recording_active` as the last start or
// stop left it.
bool query_recording_active(AppState& state);

// Sets `recording_active` from the session slot. Called with the library lock held,
// right after anything fills or empties `active_recording`.
void note_recording_active(AppState& state, const LibraryState& library);

// "get_recording_check": the receipt stored for the meeting, none without one. Errors:
// the database's or the receipt reader's text.
std::expected<std::optional<RecordingCheck>, std::string> load_recording_check(AppState& state, std::string_view id);

// "import_audio_file": `import_audio_worker`'s outcome, unchanged.
std::expected<Meeting, std::string> run_audio_import(AppState& state, const Shell& shell,
                                                     const std::filesystem::path& path);

// "start_mic_test": opens the test (refused with "A meeting is being recorded" while a
// recording runs) and puts it in the `mic_test` slot, which stops the test running
// there. A failure leaves a running test alone.
std::expected<void, std::string> open_mic_test_in_slot(AppState& state,
                                                       const std::optional<std::string>& microphone_name);

// "stop_mic_test": drops the running test, if any.
void stop_microphone_test(AppState& state);

// "get_mic_test_level": the running test's level, 0 without a test; none when it is
// not a finite number.
std::optional<float> read_microphone_test_level(AppState& state);

// "apply_audio_retention": how many meetings lost their audio.
std::size_t run_audio_retention(AppState& state);

}  // namespace tovalmie
