// Transcription of one WAV file in 20-second windows: the meeting's 16 kHz mix, or one
// of its tracks when the mix yielded no text.
//
// Each window is read at the file's own rate, resampled to 16 kHz and handed to the
// speech engine on its own, so the engine never sees more than 20 s (320,000 samples)
// at once, whatever the meeting's length. Window k (from 0) becomes at most one
// segment: start 20 x k seconds, end start + its 16 kHz samples / 16000, the engine's
// trimmed text, no speaker. A window without text leaves a gap; nothing is merged,
// split or overlapped across windows.
//
// Events for the page, sent as they happen (a failed send is dropped):
// - "meeting-processing-progress": phase "transcribing" (the mix) or
//   "transcribing_sources" (a track), with 0 before the first window and 20 x k after
//   window k, capped by the meeting's duration; "paused" while a recording runs.
// - "meeting-transcript-segment" {meetingId, segment}: each segment of the mix as soon
//   as it exists. Segments of a track are not sent here: processing merges the tracks
//   first and then sends the merged list.
//
// Every failure ends the call with one text and drops the segments collected so far:
// kProcessingCancelled, "Failed to read meeting audio: {}", "Failed to decode meeting
// audio: {}", or the engine holder's own text from loading or transcribing (memory
// refusals keep their wording).
//
// Threads and locks: runs on the processing worker with no lock held. The engine lock
// is taken around the model load and around each window's transcription and released
// between windows, so other engine users (the idle unload, the live transcription) can
// get in between; with the lock order library -> processing slot -> engine ->
// settings, the caller must not hold the settings lock. The cancel and recording flags
// are read with acquire ordering before the load and before and after each window.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.h"
#include "core/state.h"
#include "meeting/records.h"
#include "speech/transcribe.h"

namespace tovalmie {

inline constexpr std::string_view kTranscriptSegmentEvent = "meeting-transcript-segment";
inline constexpr std::uint32_t kTranscriptionWindowSeconds = 20;

// What one processing run hands to every transcription call. Built once per run by
// processing from its meeting, its shell and the shared state; everything but the
// last three fields is borrowed and must outlive the run.
struct ProcessingContext {
  const Meeting& meeting;
  const Shell& shell;
  // The engine holder behind the engine lock (the `engine` of the shared state).
  Guarded<TranscriptionManager>& engine;
  const std::atomic<bool>& processing_cancel;
  const std::atomic<bool>& recording_starting;
  bool allow_low_memory = false;
  // The run's mix: "meeting.wav" beside the tracks, or the stored mix of an import.
  std::filesystem::path mix_path;
  // Set by the first call on a file other than `mix_path`; never cleared in a run.
  bool sources_used = false;
};

// The segments of the WAV file at `path`, in time order, sending progress and (for
// anything but a source track) segment events for `context.meeting`. A file is a
// source track when it is not the meeting's stored mix (compared as text) and is its
// microphone or system-audio track (compared as paths).
std::expected<std::vector<TranscriptSegment>, std::string> transcribe_audio_file(ProcessingContext& context,
                                                                                 const std::filesystem::path& path);

// Sends "meeting-transcript-segment" {meetingId, segment} for `meeting`; a failed send
// is dropped.
void emit_transcript_segment(const Shell& shell, const Meeting& meeting, const TranscriptSegment& segment);

// Sorts by start_seconds in IEEE total order (-0.0 before 0.0, NaNs at the ends by
// sign), keeping segments with equal starts in their order.
void stable_sort_segments(std::vector<TranscriptSegment>& segments);

}  // namespace tovalmie
