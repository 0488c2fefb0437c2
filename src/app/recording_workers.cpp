// The recording commands' workers: start, stop with its wait for the processing slot,
// retry and cancel, and the thin bodies of import, microphone test and retention.
#include "app/recording_workers.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>
#include <utility>

#include "audio/mic_test.h"
#include "meeting/jobs.h"
#include "meeting/page_json.h"
#include "meeting/retention.h"
#include "processing/audio_import_worker.h"
#include "processing/model_unloading.h"
#include "processing/processing.h"
#include "recording/recording_session.h"
#include "util/json.h"
#include "util/log.h"

namespace tovalmie {
namespace {

void emit_finalization_progress(const Shell& shell, const std::optional<std::string>& meeting_id,
                                std::string_view phase) {
  JsonWriter writer;
  writer.begin_object().field("meetingId", meeting_id).field("phase", phase).end_object();
  (void)emit_event(shell, kFinalizationProgressEvent, writer.take());
}

void emit_waiting_cancelled(const Shell& shell, const Meeting& meeting) {
  JsonWriter writer;
  writer.begin_object().field("meetingId", meeting.id).field("message", kWaitingCancelledText).end_object();
  (void)emit_event(shell, kProcessingCancelledEvent, writer.take());
}

bool holds_slot_refusal(const std::string& error) { return error.find(kAlreadyProcessing) != std::string::npos; }

// The waiting meeting's end after a cancel: "recorded" with the cancel text, or, when
// it cannot be read back, as the stop left it.
Meeting cancel_waiting_meeting(AppState& state, const Shell& shell, const Meeting& meeting) {
  std::optional<Meeting> marked;
  {
    auto library = state.library.lock();
    marked = mark_processing_failed(library->db, meeting.id, kWaitingCancelledText, meeting.mixed_audio_path);
  }
  Meeting outcome = marked ? std::move(*marked) : meeting;
  emit_waiting_cancelled(shell, outcome);
  (void)emit_meeting_state_changed(shell, outcome);
  return outcome;
}

// Processes the stopped meeting, trying again every `retry_interval` while another
// meeting holds the slot.
std::expected<Meeting, std::string> process_when_slot_frees(AppState& state, const Shell& shell,
                                                            const Meeting& meeting, const ProcessingWait& wait) {
  std::optional<MonoTime> last_waiting_event;
  while (true) {
    auto processed = process_meeting(meeting, state, shell, false);
    if (processed || !holds_slot_refusal(processed.error())) return processed;
    if (state.queued_cancel->load(std::memory_order_acquire)) return cancel_waiting_meeting(state, shell, meeting);

    const MonoTime now = wait.monotonic();
    if (!last_waiting_event || now - *last_waiting_event >= wait.event_interval) {
      emit_finalization_progress(shell, meeting.id, kPhaseWaitingForProcessing);
      last_waiting_event = now;
    }
    if (wait.sleep)
      wait.sleep(wait.retry_interval);
    else
      std::this_thread::sleep_for(wait.retry_interval);  // resumes by itself after a signal
  }
}

// How often the writer watch looks at the counters: a failed writer writes nothing more,
// so a quarter of a second of it is lost at most from the page's view.
constexpr std::chrono::milliseconds kWriterWatchPeriod{250};

// The end of a recording whose writer failed, if it is still the running one. The page
// is told it ended also when the library could not store that (a disk full for the
// library too): the row then stays "recording" until the next start repairs it, as
// after a crash, while the event carries the end and the writer's text.
void end_failed_recording(AppState& state, const Shell& shell, const std::string& id) {
  std::optional<Meeting> ended;
  {
    auto library = state.library.lock();
    if (!library->active_recording || library->active_recording->id != id) return;
    const MonoTime started = library->active_recording->recording_start;
    ended = query_meeting(library->db, id);
    auto stopped = stop_recording_session(*library);
    note_recording_active(state, *library);
    if (!stopped) log_error(kLogMeeting, "Recording {} ended because an audio track failed: {}", id, stopped.error());
    if (auto stored = query_meeting(library->db, id)) ended = std::move(stored);
    if (ended && ended->status == kMeetingRecording) {
      ended->status = kMeetingInterrupted;
      ended->ended_at = format_rfc3339(now_utc());
      ended->duration_seconds = elapsed_seconds(started, now_monotonic());
      if (!stopped) ended->processing_error = stopped.error();
    }
  }
  state.recording_starting->store(false, std::memory_order_release);
  set_tray_state(shell, TrayState::Idle);
  if (ended) (void)emit_meeting_state_changed(shell, *ended);
}

}  // namespace

void watch_recording_writers(const std::shared_ptr<AppState>& state, const Shell& shell) {
  std::string id;
  std::vector<std::shared_ptr<TrackStats>> writers;
  {
    auto library = state->library.lock();
    if (!library->active_recording) return;
    const RecordingSession& session = *library->active_recording;
    id = session.id;
    if (session.microphone_writer) writers.push_back(session.microphone_writer->stats);
    if (session.system) writers.push_back(session.system->writer.stats);
  }
  std::thread([weak = std::weak_ptr<AppState>(state), shell, id = std::move(id), writers = std::move(writers)] {
    for (;;) {
      std::this_thread::sleep_for(kWriterWatchPeriod);
      bool failed = false;
      for (const auto& stats : writers) {
        if (!stats) continue;
        // A stop finalizes the writers: the recording ended the usual way.
        if (stats->finalized.load(std::memory_order_acquire)) return;
        failed = failed || stats->write_failed.load(std::memory_order_relaxed);
      }
      auto state = weak.lock();
      if (!state) return;
      if (!failed) {
        if (!state->recording_active->load(std::memory_order_acquire)) return;
        continue;
      }
      end_failed_recording(*state, shell, id);
      return;
    }
  }).detach();
}

std::expected<Meeting, std::string> start_recording_worker(AppState& state, const Shell& shell, std::string_view title,
                                                           const std::optional<std::string>& microphone_name) {
  const std::optional<std::string> recording_directory = state.settings.lock()->recording_directory;
  {
    // Taken out under the lock, dropped (which waits for its device) after it.
    std::optional<MicrophoneTest> test = std::exchange(*state.mic_test.lock(), std::nullopt);
  }
  unload_model_and_notify(state, shell, kUnloadReasonRecordOnly);

  state.recording_starting->store(true, std::memory_order_release);
  auto started = [&] {
    auto library = state.library.lock();
    auto session = start_recording_session(*library, title, microphone_name, recording_directory);
    note_recording_active(state, *library);
    return session;
  }();
  if (!started) {
    // A refusal because a recording runs leaves that recording's flag: clearing it
    // would let processing and imports run during the recording.
    if (started.error() != kMeetingAlreadyRecording)
      state.recording_starting->store(false, std::memory_order_release);
    return started;
  }

  Meeting meeting = std::move(*started);
  if (state.settings.lock()->meeting_local_notes_enabled) {
    auto library = state.library.lock();
    if (auto marked = set_meeting_auto_summary(library->db, meeting.id))
      meeting = std::move(*marked);
    else
      log_warn(kLogMeeting, "Could not turn on notes for meeting {}: {}", meeting.id, marked.error());
  }
  set_tray_state(shell, TrayState::Recording);
  (void)emit_meeting_state_changed(shell, meeting);
  return meeting;
}

std::expected<Meeting, std::string> finish_recording_worker(AppState& state, const Shell& shell,
                                                            const ProcessingWait& wait) {
  std::optional<std::string> recording_id;
  {
    auto library = state.library.lock();
    if (library->active_recording) recording_id = library->active_recording->id;
  }
  emit_finalization_progress(shell, recording_id, kPhaseStoppingAudio);
  auto stopped = [&] {
    auto library = state.library.lock();
    auto meeting = stop_recording_session(*library);
    note_recording_active(state, *library);
    return meeting;
  }();
  state.recording_starting->store(false, std::memory_order_release);
  if (!stopped) {
    set_tray_state(shell, TrayState::Idle);
    return stopped;
  }

  const Meeting& meeting = *stopped;
  set_tray_state(shell, TrayState::Transcribing);
  emit_finalization_progress(shell, meeting.id, kPhasePreparingAudio);
  (void)emit_meeting_state_changed(shell, meeting);

  state.queued_cancel->store(false, std::memory_order_release);
  *state.queued_meeting.lock() = meeting.id;
  auto outcome = process_when_slot_frees(state, shell, meeting, wait);
  *state.queued_meeting.lock() = std::nullopt;
  set_tray_state(shell, TrayState::Idle);
  return outcome;
}

std::expected<Meeting, std::string> retry_processing_worker(AppState& state, const Shell& shell, std::string_view id,
                                                            bool allow_low_memory) {
  if (auto holder = *state.processing_meeting.lock())
    return std::unexpected(fmt::format(fmt::runtime(kRetryWhileProcessing), *holder));
  auto marked = [&] {
    auto library = state.library.lock();
    return mark_meeting_processing(library->db, id);
  }();
  if (!marked) return marked;
  (void)emit_meeting_state_changed(shell, *marked);
  return process_meeting(std::move(*marked), state, shell, allow_low_memory);
}

bool request_processing_cancel(AppState& state, std::string_view id) {
  if (*state.processing_meeting.lock() == id) {
    state.processing_cancel->store(true, std::memory_order_release);
    return true;
  }
  if (*state.queued_meeting.lock() == id) {
    state.queued_cancel->store(true, std::memory_order_release);
    return true;
  }
  return false;
}

bool query_recording_active(AppState& state) {
  // The library lock is held for seconds while a recording starts or stops; the main
  // thread then takes the flag written by the last start or stop.
  if (auto library = state.library.try_lock()) return (*library)->active_recording.has_value();
  return state.recording_active->load(std::memory_order_acquire);
}

void note_recording_active(AppState& state, const LibraryState& library) {
  state.recording_active->store(library.active_recording.has_value(), std::memory_order_release);
}

std::expected<std::optional<RecordingCheck>, std::string> load_recording_check(AppState& state, std::string_view id) {
  auto library = state.library.lock();
  return query_recording_check(library->db, id);
}

std::expected<Meeting, std::string> run_audio_import(AppState& state, const Shell& shell,
                                                     const std::filesystem::path& path) {
  return import_audio_worker(state, shell, path);
}

std::expected<void, std::string> open_mic_test_in_slot(AppState& state,
                                                       const std::optional<std::string>& microphone_name) {
  auto opened = open_mic_test([&state] { return query_recording_active(state); }, microphone_name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The test it replaces is dropped outside the lock: its stream's release waits on
  // the sound server.
  std::optional<MicrophoneTest> replaced = std::exchange(*state.mic_test.lock(), std::move(*opened));
  return {};
}

void stop_microphone_test(AppState& state) {
  std::optional<MicrophoneTest> stopped = std::exchange(*state.mic_test.lock(), std::nullopt);
}

std::optional<float> read_microphone_test_level(AppState& state) {
  const auto test = state.mic_test.lock();
  const float level = *test ? load_level(*(*test)->level) : 0.0f;
  if (!std::isfinite(level)) return std::nullopt;
  return level;
}

std::size_t run_audio_retention(AppState& state) { return apply_audio_retention_policy(state).size(); }

}  // namespace tovalmie
