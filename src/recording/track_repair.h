// Repair of a recording track left behind by a crash, and two queries on track files.
//
// The track writers rewrite a track's two WAV size fields only about every half second
// and at the end, so a process that dies mid-recording leaves a track that is missing,
// empty, or whose sizes lag the samples on disk. `repair_interrupted_track` makes it a
// readable WAV file again without touching a sample:
//
// - missing or 0 bytes: replaced by an empty 48 kHz mono 16-bit WAV file (44 bytes);
// - 1 to 43 bytes: refused (the header itself is incomplete);
// - otherwise the canonical 44-byte header is required ("RIFF" at 0, "WAVE" at 8, "data"
//   at 36, a non-zero block align at 32) and the RIFF size (offset 4) and data size
//   (offset 40) are set from the file length: data = the whole frames after the header,
//   capped at 0xFFFFFFDB bytes so that RIFF = data + 36 fits 32 bits. A trailing part
//   frame stays outside the data chunk. The file is never shortened.
//
// Only a regular file directly inside its folder is touched: a track (or a folder) that
// is a symbolic link, a FIFO, a device or a folder is left alone and reported, and no
// open waits.
//
// Sizes are computed in 64 bits before the cap, so a track past 4 GiB gets the largest
// data size the format can hold instead of its length modulo 4 GiB.
//
// Threads: any thread; no locks, no shared state. The caller makes sure no writer still
// holds the track (processing runs after the writers were joined, start-up recovery
// before any recording can start).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "meeting/records.h"

namespace tovalmie {

// The sample rate of the empty track that replaces a missing one.
inline constexpr std::uint32_t kRecoveredTrackRate = 48000;

// Repairs the track at `path` in place as described above. Errors:
//   "Failed to inspect audio track {path}: {os error}"
//   "Interrupted audio track {path} has an incomplete WAV header"
//   "Interrupted audio track {path} is not a regular file in its meeting folder"
//   "Failed to open interrupted audio {path}: {os error}"
//   "Failed to inspect interrupted audio {path}: {error}"
//   "Interrupted audio track {path} has an unsupported WAV header"
//   "Interrupted audio track {path} has an invalid sample size"
//   "Failed to recover audio track {path}: {error}"
//   the bare OS error text when rewriting a size field fails.
std::expected<void, std::string> repair_interrupted_track(const std::filesystem::path& path);

// True when `path` is at least 44 bytes long and opens as a WAV file the reader accepts
// (an empty data chunk counts). Never reports why not.
bool track_has_audio(const std::filesystem::path& path);

// Frames divided by the sample rate; 0.0 when the file does not open as WAV or its
// rate is 0.
double track_duration_seconds(const std::filesystem::path& path);

// Repairs both tracks of a meeting left "recording" and sets it "interrupted" with
// `ended_at`, the longer track's duration and `repaired_text` as its processing error,
// or `unrepairable_text` when a track could not be repaired (logged). Start-up recovery
// and a stop whose track writer failed use it; the caller holds the library lock.
// Failures are logged under "tovalmie::meeting".
void mark_recording_interrupted(Connection& db, const RecordingRow& row, std::string_view ended_at,
                                std::string_view repaired_text, std::string_view unrepairable_text);

}  // namespace tovalmie
