// Audio import: an audio file chosen by the user becomes a meeting, decoded to mono,
// resampled to 16 kHz, stored as "meeting.wav" with a copy of the source, and then
// processed like a stopped recording.
//
// On disk, after a successful preparation, a new meeting folder (named as every meeting
// folder, under the recording folder) holds:
//   meeting.wav      16-bit mono 16 kHz PCM, x -> trunc(clamp(x, -1, 1) x 32767)
//   original.{ext}   a byte copy of the source, the extension as written (case kept);
//                    none when the source has no extension or it is not UTF-8
// and the library a row with status "processing" and a running "transcription" job.
//
// What a failure leaves:
// - refused by the checks, or the decode failed: nothing at all;
// - the folder, "meeting.wav" or the copy failed, or the row could not be inserted:
//   what was already written stays, nothing is removed;
// - the meeting could not be marked for processing: the row stays "recorded".
//
// Threads and locks: runs on a blocking worker thread, with no lock held by the caller.
// Each lock is taken on its own, never nested: the processing slot and the settings lock
// only to look; the library lock for the checks, released while the file is decoded
// and resampled (a long file would otherwise hold up a recording start), and taken
// again, with the recording state and the library's health checked again, to write
// "meeting.wav" and insert the row; then once more to mark the meeting for processing.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/shell.h"
#include "core/state.h"
#include "meeting/records.h"

namespace tovalmie {

inline constexpr std::string_view kImportWhileProcessing = "Wait for the current meeting to finish processing";
inline constexpr std::string_view kImportWhileRecordingStarts =
    "A recording is in progress — import this file after the meeting ends.";
inline constexpr std::string_view kImportWhileRecording = "Stop the current recording before importing audio";
inline constexpr std::string_view kImportFolderFailed = "Could not create the imported meeting folder: {}";
inline constexpr std::string_view kImportCopyFailed = "Could not preserve the original audio file: {}";
inline constexpr std::string_view kImportInsertFailed = "Could not add imported audio to the library: {}";
inline constexpr std::string_view kImportRowMissing = "Imported audio disappeared from the library";
inline constexpr std::string_view kImportUntitled = "Imported audio";

// Everything of an import up to processing: the checks (a meeting being processed, a
// recording starting, the library's error, an active recording, in that order), the
// decode (audio/decode.h errors), resampling, the folder, "meeting.wav" (the WAV
// writer's own error text), the copy, the row, and the meeting marked for processing
// ("Failed to queue transcription: {}", "Meeting not found"). Returns the marked
// meeting; sends no event.
std::expected<Meeting, std::string> prepare_imported_meeting(AppState& state, const std::filesystem::path& source);

}  // namespace tovalmie
