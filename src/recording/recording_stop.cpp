// The recording stop: device release off the stop's path, writer joins, the receipt,
// and the meeting handed on to processing (or set "interrupted" when a track failed).
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "audio/system_audio.h"
#include "recording/recording_session.h"
#include "recording/track_repair.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"

namespace tovalmie {
namespace {

constexpr std::string_view kStoreReceiptSql =
    "INSERT OR REPLACE INTO recording_checks (meeting_id, receipt) VALUES (?1, ?2)";
constexpr std::string_view kMarkStoppedSql =
    "UPDATE meetings SET status = 'processing', ended_at = ?2, duration_seconds = ?3 WHERE id = ?1";

using Task = std::move_only_function<void()>;

// Starts `task` on a detached thread; false, with the task not run, when the system
// refuses a thread.
bool start_detached(const std::shared_ptr<Task>& task) {
  try {
    std::thread([task] { (*task)(); }).detach();
    return true;
  } catch (const std::system_error& error) {
    log_warn(kLogMeeting, "Could not start a device release thread: {}", error.what());
    return false;
  }
}

// Hands `resource` to `worker` and the other end of a fresh one-shot channel to
// `watcher` (with `limit`), both on detached threads. Without a thread the release runs
// here: the stop then waits for the device, which is better than never releasing it.
template <class Resource>
void release_in_background(Resource resource, void (*worker)(Resource, std::promise<void>),
                           void (*watcher)(std::future<void>, std::chrono::milliseconds),
                           std::chrono::milliseconds limit) {
  std::promise<void> released;
  std::future<void> watched = released.get_future();
  auto release = std::make_shared<Task>(
      [worker, resource = std::move(resource), released = std::move(released)]() mutable {
        worker(std::move(resource), std::move(released));
      });
  if (!start_detached(release)) (*release)();
  (void)start_detached(std::make_shared<Task>(
      [watcher, limit, watched = std::move(watched)]() mutable { watcher(std::move(watched), limit); }));
}

// Waits up to `limit` for the release signal: `released` at info when it comes, else
// `stuck` (with the limit in seconds, "10" or "0.02") as an error, also when the worker
// ended without signalling.
void watch_release(std::future<void>& done, std::chrono::milliseconds limit, std::string_view released,
                   fmt::format_string<std::string> stuck) {
  bool signalled = false;
  if (done.wait_for(limit) == std::future_status::ready) {
    try {
      done.get();
      signalled = true;
    } catch (const std::future_error&) {
      // Broken promise: the worker is gone without its signal.
    }
  }
  if (signalled)
    log_info(kLogMeeting, "{}", released);
  else
    log_error(kLogMeeting, stuck, fmt::format("{}", std::chrono::duration<double>(limit).count()));
}

void store_receipt(Connection& db, std::string_view meeting_id, const RecordingCheck& check) {
  auto stored = run_statement(db, kStoreReceiptSql, meeting_id, serialize_recording_check(check));
  if (!stored) log_warn(kLogMeeting, "Could not persist recording checks: {}", stored.error().message);
}

Meeting stopped_meeting(Connection& db, const RecordingSession& session, std::string ended_at, double duration) {
  Meeting meeting;
  meeting.id = session.id;
  meeting.title = session.title;
  meeting.status = kMeetingProcessing;
  meeting.started_at = session.started_at;
  meeting.ended_at = std::move(ended_at);
  meeting.duration_seconds = duration;
  meeting.microphone_path = path_to_utf8_text(session.microphone_path);
  meeting.system_audio_path = path_to_utf8_text(session.system_audio_path);
  meeting.mixed_audio_path = path_to_utf8_text(session.mixed_audio_path);
  meeting.created_at = session.started_at;
  if (auto stored = query_meeting(db, session.id)) meeting.highlights = std::move(stored->highlights);
  return meeting;
}

}  // namespace

SavedTrackCheck saved_track_check(const TrackStats& stats, std::uint32_t sample_rate) {
  return SavedTrackCheck{
      .written_seconds = static_cast<double>(stats.written_samples.load(std::memory_order_relaxed)) /
                         std::max<std::uint32_t>(sample_rate, 1),
      .sound_detected = stats.last_signal_ms.load(std::memory_order_relaxed) != 0,
      .finalized = stats.finalized.load(std::memory_order_acquire),
      .had_errors = stats.write_failed.load(std::memory_order_relaxed) ||
                    stats.capture_failed.load(std::memory_order_relaxed) ||
                    stats.stalled.load(std::memory_order_relaxed) ||
                    stats.dropped_samples.load(std::memory_order_relaxed) > 0,
  };
}

void microphone_release_worker(MicrophoneStream stream, std::promise<void> done) {
  pause_microphone_stream(stream);
  stream = {};
  done.set_value();
}

void microphone_teardown_watcher(std::future<void> done, std::chrono::milliseconds limit) {
  watch_release(done, limit, "Microphone stream released",
                "Microphone stream teardown did not complete within {}s; the input device may stay open until it "
                "finishes");
}

void system_audio_release_worker(std::thread pump, std::promise<void> done) {
  // The pump releases the stream as it ends; how it ended does not matter here.
  if (pump.joinable()) pump.join();
  done.set_value();
}

void system_audio_teardown_watcher(std::future<void> done, std::chrono::milliseconds limit) {
  watch_release(done, limit, "System-audio capture released",
                "System-audio teardown still running after {}s; the recording indicator may stay on until it "
                "finishes");
}

std::expected<Meeting, std::string> stop_recording_session(LibraryState& library, const Clock& clock) {
  if (!library.active_recording) return std::unexpected(std::string(kNoMeetingRecording));
  RecordingSession session = std::move(*library.active_recording);
  library.active_recording.reset();

  // Own references, so the receipt can be read whatever happens to the writers.
  std::shared_ptr<TrackStats> microphone_stats = session.microphone_writer ? session.microphone_writer->stats : nullptr;
  std::shared_ptr<TrackStats> system_stats = session.system ? session.system->writer.stats : nullptr;
  const std::uint32_t system_rate = session.system ? session.system->sample_rate : 0;
  std::optional<std::string> failure;

  log_info(kLogMeeting, "Meeting stop: releasing microphone capture");
  if (session.microphone_stream) {
    release_in_background(std::move(*session.microphone_stream), microphone_release_worker,
                          microphone_teardown_watcher, kMicrophoneTeardownLimit);
    session.microphone_stream.reset();
  }
  if (session.microphone_writer) {
    if (auto joined = join_track_writer(*session.microphone_writer); !joined) {
      log_error(kLogMeeting, "Failed to finalize microphone track: {}", joined.error());
      failure = joined.error();
    }
  }

  log_info(kLogMeeting, "Meeting stop: releasing system-audio capture");
  if (session.system) {
    SystemAudioCapture& system = *session.system;
    if (!stop_system_audio_pump(system, kSystemAudioStopAckWait))
      log_warn(kLogMeeting, "System-audio capture did not acknowledge stop within 500ms; finalizing independently");
    if (system.pump_thread.running())
      release_in_background(system.pump_thread.take(), system_audio_release_worker, system_audio_teardown_watcher,
                            kSystemAudioTeardownLimit);
    if (auto joined = join_track_writer(system.writer); !joined) {
      log_error(kLogMeeting, "Failed to finalize system-audio track: {}", joined.error());
      if (!failure) failure = joined.error();
    }
  }
  log_info(kLogMeeting, "Meeting tracks finalized (mic={}Hz, system={}Hz)", session.microphone_rate, system_rate);

  RecordingCheck check;
  if (microphone_stats) check.microphone = saved_track_check(*microphone_stats, session.microphone_rate);
  if (system_stats) check.system = saved_track_check(*system_stats, system_rate);
  store_receipt(library.db, session.id, check);

  if (failure) {
    // Not left "recording" until the next start-up: what that start-up would do,
    // done now, with the writer's text for the page.
    const RecordingRow row{session.id, path_to_utf8_text(session.microphone_path), path_to_utf8_text(session.system_audio_path)};
    mark_recording_interrupted(library.db, row, format_rfc3339(clock.utc()), *failure, *failure);
    return std::unexpected(std::move(*failure));
  }

  std::string ended_at = format_rfc3339(clock.utc());
  const double duration = elapsed_seconds(session.recording_start, clock.monotonic());
  if (auto updated = run_statement(library.db, kMarkStoppedSql, session.id, ended_at, duration); !updated)
    return std::unexpected(fmt::format(kMeetingFinalizeFailed, updated.error().message));
  upsert_processing_job(library.db, session.id, kTranscriptionJob, kJobRunning, std::nullopt);
  return stopped_meeting(library.db, session, std::move(ended_at), duration);
}

}  // namespace tovalmie
