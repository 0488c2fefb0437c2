// Meeting processing: a meeting whose audio is on disk becomes "ready" with its
// transcript, summary and action items stored, or "recorded" with its audio kept and
// the reason in `processing_error`.
//
// A run: claim the processing slot, choose the audio (the two tracks, or the stored mix
// of an import), repair and remix the tracks into the 16 kHz "meeting.wav" unless a
// saved mix must be kept, transcribe the mix in windows (falling back to the separate
// tracks when the mix has no speech), extract the notes, store everything in one
// transaction, rewrite the text files, tell the page, free the slot, let the model be
// unloaded and apply audio retention.
//
// Meeting status, as a run leaves it (the caller set "processing" with a "running"
// transcription job before calling):
//   "processing" -> "ready"     success (job "completed")
//   "processing" -> "recorded"  any failure before the store (job "failed", or
//                               "cancelled" for kProcessingCancelled), and a store that
//                               failed and was rolled back (best effort)
//
// Files: tracks are repaired in place; "meeting.wav" is replaced only by a complete
// rebuild; a failure never deletes a track or a saved mix; the text files are
// rewritten only after a commit.
//
// Events: "meeting-processing-progress" and "meeting-transcript-segment" while it runs;
// on success "meeting-state-changed", possibly "model-state-changed", possibly a second
// "meeting-state-changed" after retention removed the meeting's audio; on failure
// "meeting-processing-error" or "meeting-processing-cancelled" {meetingId, message},
// then "meeting-state-changed", then possibly "model-state-changed".
//
// Threads and locks: `process_meeting` runs on a blocking worker thread with no lock
// held. Only one run at a time holds the slot; a second is refused at once. The library
// lock is taken only to store the result, to mark a failure and to reload after
// retention, never while mixing or transcribing. `mark_processing_failed` needs the
// library lock held by its caller.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/shell.h"
#include "core/state.h"
#include "db/sqlite.h"
#include "meeting/records.h"

namespace tovalmie {

inline constexpr std::string_view kProcessingErrorEvent = "meeting-processing-error";
inline constexpr std::string_view kProcessingCancelledEvent = "meeting-processing-cancelled";
inline constexpr std::string_view kAlreadyProcessing = "is already being processed";
inline constexpr std::string_view kMeetingAudioUnavailable = "The meeting audio is no longer available";
inline constexpr std::string_view kNoAudioFolder = "Meeting has no audio folder";
inline constexpr std::string_view kImportedAudioMissing = "The imported meeting audio file is missing";
inline constexpr std::string_view kNoSpeechFound =
    "No recognizable speech was found. Your audio is saved. Play back the microphone and meeting audio to check what "
    "was captured, then retry transcription.";
inline constexpr std::string_view kMeetingDisappeared = "Meeting disappeared after processing";

// Processes `meeting` (see above). The result is the meeting as stored afterwards:
// "ready", or "recorded" with its `processing_error` after a failed or cancelled run.
// Errors: "Meeting {id} is already being processed" (the slot's holder; nothing
// changed, no event), or a failed store: "Failed to update meeting: {}", "Failed to
// commit meeting: {}", the database's text, "Meeting disappeared after processing".
std::expected<Meeting, std::string> process_meeting(Meeting meeting, AppState& state, const Shell& shell,
                                                    bool allow_low_memory);

// Sets the meeting "recorded" with `error` as its processing error and its
// transcription job "failed" ("cancelled" for kProcessingCancelled), and stores as its
// mix `mix_path`, or when none, the "meeting.wav" of its audio folder if that file holds
// audio (otherwise the stored mix path stays). Failed writes are ignored. Returns the
// meeting as stored afterwards, or none when it cannot be read back. The caller holds
// the library lock.
std::optional<Meeting> mark_processing_failed(Connection& db, std::string_view meeting_id, std::string_view error,
                                              const std::optional<std::string>& mix_path);

}  // namespace tovalmie
