// Progress events of a processing run, its pause while a recording runs, and the one
// text by which every step reports a cancellation.
//
// "meeting-processing-progress" carries {meetingId, phase, processedSeconds,
// totalSeconds} (keys in byte order); phases: "mixing", "transcribing",
// "transcribing_sources", "paused". Numbers that are not finite are sent as null. An
// event that cannot be sent is dropped: progress never fails a run.
//
// Threads: the processing worker calls these; the flags are set from other threads
// (the cancel command, the recording start and stop) and read with acquire ordering.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "core/shell.h"
#include "meeting/records.h"

namespace tovalmie {

// Returned unchanged by every cancellation point; processing and the page recognise a
// cancellation by this exact text.
inline constexpr std::string_view kProcessingCancelled = "Meeting processing was cancelled";

inline constexpr std::string_view kProcessingProgressEvent = "meeting-processing-progress";
inline constexpr std::string_view kPhaseMixing = "mixing";
inline constexpr std::string_view kPhaseTranscribing = "transcribing";
inline constexpr std::string_view kPhaseTranscribingSources = "transcribing_sources";
inline constexpr std::string_view kPhasePaused = "paused";

// How often a paused run looks at its flags again.
inline constexpr std::chrono::milliseconds kPausePollInterval{150};

// Sends the progress event for `meeting` with processedSeconds = min(processed, its
// duration_seconds), where a NaN on either side yields the other, and totalSeconds =
// its duration_seconds.
void emit_processing_progress(const Shell& shell, const Meeting& meeting, std::string_view phase,
                              double processed_seconds);

// Returns at once while `recording` is clear. Otherwise sends one "paused" event
// (processedSeconds the integer 0) and waits, looking at the flags every 150 ms, until
// `recording` clears (nothing) or `cancel` is set (kProcessingCancelled).
std::expected<void, std::string> wait_while_recording(const std::atomic<bool>& recording,
                                                      const std::atomic<bool>& cancel, const Shell& shell,
                                                      const Meeting& meeting);

}  // namespace tovalmie
