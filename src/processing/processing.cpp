/*
 * Takes one meeting from audio on disk to stored text. process_meeting claims the processing slot,
 * prepares a mix, transcribes it, derives notes from the joined text and stores the outcome, each
 * step passing its result or an error string to the next. Errors before the store go through
 * report_failure and come back as a meeting value rather than as an error. The claim lives in
 * AppState and is given back through SlotClaim, and the statements here run under the library
 * lock. finish_run follows the events that announce the outcome, because it frees the slot and may
 * let the model go.
 */
#include "processing/processing.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "meeting/extractive_notes.h"
#include "meeting/folders.h"
#include "meeting/jobs.h"
#include "meeting/page_json.h"
#include "meeting/retention.h"
#include "meeting/text_files.h"
#include "processing/mixing.h"
#include "processing/model_unloading.h"
#include "processing/processing_progress.h"
#include "processing/windowed_transcription.h"
#include "recording/track_repair.h"
#include "speech/transcription_memory.h"
#include "util/json.h"
#include "util/log.h"
#include "util/time.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

// A null ?3 leaves the stored mix path as it is. The transcript, summary and segments are not
// touched, so a failed retry keeps the text of an earlier successful run.
constexpr std::string_view kMarkFailedSql =
    "UPDATE meetings SET status = 'recorded', processing_error = ?2, "
    "mixed_audio_path = COALESCE(?3, mixed_audio_path) WHERE id = ?1";
constexpr std::string_view kDeleteSegmentsSql = "DELETE FROM transcript_segments WHERE meeting_id = ?1";
constexpr std::string_view kInsertSegmentSql =
    "INSERT INTO transcript_segments (meeting_id, start_seconds, end_seconds, text, speaker) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kStoreResultSql =
    "UPDATE meetings SET status = ?2, mixed_audio_path = ?3, transcript = ?4, summary = ?5, action_items = ?6, "
    "processing_error = ?7 WHERE id = ?1";

// The claim on the processing slot. Freed once: explicitly where the event order needs
// it, or on any other way out.
class SlotClaim {
 public:
  // Does not claim anything itself: process_meeting has already written the meeting id into the
  // slot. Constructing one without owning the slot would erase another run's claim on destruction.
  explicit SlotClaim(AppState& state) : state_(&state) {}
  SlotClaim(const SlotClaim&) = delete;
  SlotClaim& operator=(const SlotClaim&) = delete;
  ~SlotClaim() { release(); }

  // Clearing state_ turns later calls, including the destructor's, into no-ops. Without that, the
  // destructor could wipe the claim of a run that took the slot after an explicit release. It
  // takes the slot lock, so the caller must not be holding it.
  void release() {
    if (state_ == nullptr) return;
    *state_->processing_meeting.lock() = std::nullopt;
    state_ = nullptr;
  }

 private:
  AppState* state_;
};

enum class AudioSource { Tracks, StoredMix, None };

// Looks only at path texts, not at the disk. One non-empty track path is enough for Tracks, even
// when a mix is stored too; whether the files hold audio is settled in prepare_mix.
AudioSource audio_source_of(const Meeting& meeting) {
  if (!meeting.microphone_path.empty() || !meeting.system_audio_path.empty()) return AudioSource::Tracks;
  if (meeting.mixed_audio_path && !meeting.mixed_audio_path->empty()) return AudioSource::StoredMix;
  return AudioSource::None;
}

// A stored path wins over a derived one. With none stored and the microphone track at
// "m1/mic.wav", the mix goes into "m1" under kMixedTrackName; with only a system track there is no
// folder to derive and the run fails.
std::expected<fs::path, std::string> mix_path_of(const Meeting& meeting) {
  if (meeting.mixed_audio_path) return fs::path(*meeting.mixed_audio_path);
  if (meeting.microphone_path.empty()) return std::unexpected(std::string(kNoAudioFolder));
  return fs::path(meeting.microphone_path).parent_path() / kMixedTrackName;
}

// Cancellation travels as an ordinary error string, so the exact text is all that tells it from a
// failure. Wrapping it in a longer message on the way would get it reported and stored as a
// failure.
bool is_cancel_text(std::string_view error) { return error == kProcessingCancelled; }

// Repairs both tracks, measures their gains and rebuilds the mix; the first error ends it.
std::expected<void, std::string> rebuild_mix(const Meeting& meeting, const fs::path& mix,
                                             const std::atomic<bool>& cancel, const Shell& shell) {
  // Repair comes before measuring, so that the gains and the mix are taken from the same repaired
  // data. The target mix is not written until rebuild_meeting_mix, so an error in the earlier
  // steps leaves a saved mix as it was.
  const fs::path microphone = meeting.microphone_path;
  const fs::path system = meeting.system_audio_path;
  if (auto repaired = repair_interrupted_track(microphone); !repaired) return repaired;
  if (auto repaired = repair_interrupted_track(system); !repaired) return repaired;
  auto microphone_gain = track_normalisation_gain(microphone, cancel);
  if (!microphone_gain) return std::unexpected(std::move(microphone_gain.error()));
  auto system_gain = track_normalisation_gain(system, cancel);
  if (!system_gain) return std::unexpected(std::move(system_gain.error()));
  return rebuild_meeting_mix(meeting, microphone, system, mix, *microphone_gain, *system_gain, cancel, shell);
}

// Leaves a mix with audio at `mix`, or fails the run.
std::expected<void, std::string> prepare_mix(const Meeting& meeting, AudioSource source, const fs::path& mix,
                                             const std::atomic<bool>& cancel, const Shell& shell) {
  const bool mix_has_audio = track_has_audio(mix);
  // This source means both track paths are empty, so there is nothing to rebuild from and a
  // missing mix ends the run.
  if (source == AudioSource::StoredMix) {
    if (mix_has_audio) return {};
    return std::unexpected(std::string(kImportedAudioMissing));
  }
  // A saved mix stands in for tracks that are gone; with every file readable the mix is
  // rebuilt, so that repaired tracks are heard in full.
  const bool tracks_readable =
      track_has_audio(meeting.microphone_path) && track_has_audio(meeting.system_audio_path);
  // One unreadable track is enough to keep the saved mix. When no mix has audio, the rebuild is
  // tried even so, and its error becomes the reason for the failure.
  if (mix_has_audio && !tracks_readable) return {};

  auto rebuilt = rebuild_mix(meeting, mix, cancel, shell);
  if (rebuilt) return {};
  // A cancel is passed on even when a saved mix could be used, or the run would carry on into
  // transcription. Since a rebuild publishes by rename only when complete, audio found at this
  // path after a failure is the earlier mix.
  if (is_cancel_text(rebuilt.error()) || !track_has_audio(mix)) return rebuilt;
  log_warn(kLogMeeting, "Keeping saved meeting mix after rebuild failed: {}", rebuilt.error());
  std::error_code ignored;
  fs::remove(partial_mix_path(mix), ignored);
  return {};
}

// The mix had no speech: transcribe the tracks themselves and merge what they say.
std::expected<std::vector<TranscriptSegment>, std::string> transcribe_sources(ProcessingContext& context) {
  std::vector<TranscriptSegment> collected;
  std::optional<std::string> first_error;
  for (const std::string& track : {context.meeting.microphone_path, context.meeting.system_audio_path}) {
    std::error_code ec;
    // A track that is the mix file itself has just been found to hold no speech, so it is not
    // transcribed again. The error_code overload makes a failed file check count as "not a regular
    // file" instead of throwing.
    if (track.empty() || fs::path(track) == context.mix_path || !fs::is_regular_file(track, ec)) continue;
    log_info(kLogMeeting, "Mixed transcript was empty; trying an original audio track");
    auto segments = transcribe_audio_file(context, track);
    if (!segments) {
      // These two errors end the run at once and drop what the first track gave. Other errors cost
      // only their own track: if the microphone fails to decode and the system track yields 12
      // segments, the run succeeds with those 12.
      if (is_cancel_text(segments.error()) || is_memory_block_error(segments.error())) return segments;
      log_warn(kLogMeeting, "Could not transcribe an original audio track: {}", segments.error());
      if (!first_error) first_error = std::move(segments.error());
      continue;
    }
    collected.insert(collected.end(), std::make_move_iterator(segments->begin()),
                     std::make_move_iterator(segments->end()));
  }
  // Track errors surface only when no track produced a segment, and then just the first one is
  // quoted. Without an error, the tracks were silent or skipped.
  if (collected.empty()) {
    if (first_error) return std::unexpected(fmt::format("{} Source recovery failed: {}", kNoSpeechFound, *first_error));
    return std::unexpected(std::string(kNoSpeechFound));
  }
  // Stable, so on equal starts the microphone's segment stays first.
  stable_sort_segments(collected);
  return collected;
}

std::expected<std::vector<TranscriptSegment>, std::string> transcribe_meeting(ProcessingContext& context,
                                                                              const std::atomic<bool>& cancel,
                                                                              const std::atomic<bool>& recording) {
  if (cancel.load(std::memory_order_acquire)) return std::unexpected(std::string(kProcessingCancelled));
  if (auto waited = wait_while_recording(recording, cancel, context.shell, context.meeting); !waited)
    return std::unexpected(std::move(waited.error()));
  auto segments = transcribe_audio_file(context, context.mix_path);
  // An error on the mix is returned as it is. Only a transcription that succeeded with no segments
  // leads on to the separate tracks.
  if (!segments || !segments->empty()) return segments;
  return transcribe_sources(context);
}

std::string join_segment_texts(const std::vector<TranscriptSegment>& segments) {
  std::string joined;
  for (const TranscriptSegment& segment : segments) {
    // Compares addresses, not texts, so a later segment that repeats the first one's words still
    // gets its space. An empty list never reaches front() and gives an empty transcript.
    if (&segment != &segments.front()) joined += ' ';
    joined += segment.text;
  }
  return joined;
}

// process_meeting reads `committed` to decide whether to mark the meeting failed. After a commit
// the meeting is already "ready", and marking it would set it back to "recorded".
struct StoreFailure {
  std::string message;
  bool committed = false;  // only the reload after the commit failed
};

// Old segments are deleted first, so a repeated run replaces the transcript instead of adding to
// it. The caller must have a transaction open: without one, an error after the delete would lose
// the earlier segments.
DbResult<void> write_result(Connection& db, const Meeting& meeting, const fs::path& mix,
                            const std::vector<TranscriptSegment>& segments, const std::string& transcript,
                            const ExtractedNotes& notes) {
  if (auto deleted = run_statement(db, kDeleteSegmentsSql, meeting.id); !deleted) return deleted;
  auto insert = db.prepare(kInsertSegmentSql);
  if (!insert) return std::unexpected(std::move(insert.error()));
  for (const TranscriptSegment& segment : segments) {
    // The statement is prepared once and reused for each row; SQLite refuses new bindings on a
    // statement that has run and was not reset.
    insert->reset();
    if (auto bound = insert->bind_all(meeting.id, segment.start_seconds, segment.end_seconds, segment.text,
                                      segment.speaker);
        !bound)
      return bound;
    if (auto ran = insert->run(); !ran) return ran;
  }
  // The null at the end clears the processing_error that an earlier failed run may have left.
  return run_statement(db, kStoreResultSql, meeting.id, kMeetingReady, mix.string(), transcript, notes.summary,
                       serialize_string_list(notes.action_items), std::nullopt);
}

// One transaction for the segments and the meeting; then the job, the text files and
// the reload, all under the library lock.
std::expected<Meeting, StoreFailure> store_result(AppState& state, const Meeting& meeting, const fs::path& mix,
                                                  const std::vector<TranscriptSegment>& segments,
                                                  const std::string& transcript, const ExtractedNotes& notes) {
  // Held until the function returns, so no other user of this lock can change or delete the
  // meeting between the commit and the reload.
  auto library = state.library.lock();
  Connection& db = library->db;
  {
    auto transaction = Transaction::begin(db);
    if (!transaction)
      return std::unexpected(StoreFailure{fmt::format("Failed to update meeting: {}", transaction.error().message)});
    // Any way out of this block without the commit rolls the transaction back.
    if (auto written = write_result(db, meeting, mix, segments, transcript, notes); !written)
      return std::unexpected(StoreFailure{written.error().message});
    if (auto committed = transaction->commit(); !committed)
      return std::unexpected(StoreFailure{fmt::format("Failed to commit meeting: {}", committed.error().message)});
  }
  // The transcript is durable from here on, so the only failure still reported is a reload that
  // finds no meeting, with `committed` set.
  upsert_processing_job(db, meeting.id, kTranscriptionJob, kJobCompleted, std::nullopt);
  write_meeting_text_files(db, meeting.id);
  if (auto stored = query_meeting(db, meeting.id)) return std::move(*stored);
  return std::unexpected(StoreFailure{std::string(kMeetingDisappeared), true});
}

// Marks the run failed and tells the page; the meeting to report, or `meeting` itself
// when it cannot be read back.
Meeting report_failure(const Meeting& meeting, AppState& state, const Shell& shell, const std::string& error) {
  log_error(kLogMain, "Meeting processing failed: {}", error);
  // A mix path is stored only when that file holds audio: a run that failed before
  // writing it must not point the meeting at nothing.
  std::optional<std::string> mix;
  // When this stays empty, mark_processing_failed looks for a mix in the meeting's audio folder
  // itself.
  if (meeting.mixed_audio_path && track_has_audio(*meeting.mixed_audio_path)) mix = meeting.mixed_audio_path;
  Meeting reported = meeting;
  {
    auto library = state.library.lock();
    if (auto marked = mark_processing_failed(library->db, meeting.id, error, mix)) reported = std::move(*marked);
  }
  // The library lock has been released by now, and the write was attempted before the page hears
  // of the failure.
  JsonWriter payload;
  payload.begin_object().field("meetingId", meeting.id).field("message", error).end_object();
  (void)emit_event(shell, is_cancel_text(error) ? kProcessingCancelledEvent : kProcessingErrorEvent, payload.take());
  (void)emit_meeting_state_changed(shell, reported);
  return reported;
}

// The end of every run that got the slot: free it, note the engine's last use and let
// the model go unless another run has claimed the slot meanwhile.
void finish_run(SlotClaim& slot, AppState& state, const Shell& shell) {
  // Must come before the unload: unload_model_and_notify gives up while the slot is occupied, even
  // by this run.
  slot.release();
  // The idle watcher measures from this stamp. With a timeout of 300 seconds and no later use, the
  // model becomes due once more than 300000 ms have passed since the end of the run.
  state.engine_last_used_ms->store(unix_millis(now_utc()));
  unload_model_and_notify(state, shell, kUnloadReasonMeetingComplete);
}

}  // namespace

std::optional<Meeting> mark_processing_failed(Connection& db, std::string_view meeting_id, std::string_view error,
                                              const std::optional<std::string>& mix_path) {
  std::optional<std::string> mix = mix_path;
  if (!mix) {
    if (auto meeting = query_meeting(db, meeting_id)) {
      if (auto folder = audio_folder_of(*meeting)) {
        const fs::path candidate = *folder / kMixedTrackName;
        if (track_has_audio(candidate)) mix = candidate.string();
      }
    }
  }
  (void)run_statement(db, kMarkFailedSql, meeting_id, error, mix);
  upsert_processing_job(db, meeting_id, kTranscriptionJob, is_cancel_text(error) ? kJobCancelled : kJobFailed,
                        std::string(error));
  return query_meeting(db, meeting_id);
}

std::expected<Meeting, std::string> process_meeting(Meeting meeting, AppState& state, const Shell& shell,
                                                    bool allow_low_memory) {
  {
    // Check and claim happen under one lock, so two callers cannot both find the slot empty. A
    // refused call returns before a SlotClaim exists and so leaves the holder's claim alone.
    auto slot = state.processing_meeting.lock();
    if (*slot) return std::unexpected(fmt::format("Meeting {} {}", **slot, kAlreadyProcessing));
    *slot = meeting.id;
  }
  SlotClaim slot(state);
  const std::atomic<bool>& cancel = *state.processing_cancel;
  // The flag is shared by successive runs, so a cancel left over from the last one is cleared
  // here. Doing this before the claim would let a refused call wipe out a cancel meant for the
  // running one.
  state.processing_cancel->store(false, std::memory_order_release);

  // Yields a Meeting, so `return fail(...)` gives the caller a value whose processing_error holds
  // the reason, not an error. The failure is reported while the slot is still held, and only then
  // is it freed.
  auto fail = [&](const std::string& error) {
    Meeting reported = report_failure(meeting, state, shell, error);
    finish_run(slot, state, shell);
    return reported;
  };

  const AudioSource source = audio_source_of(meeting);
  if (source == AudioSource::None) return fail(std::string(kMeetingAudioUnavailable));
  auto mix = mix_path_of(meeting);
  if (!mix) return fail(mix.error());

  // sources_used starts false and is read again after transcription, to decide whether the
  // segments still have to be sent to the page.
  ProcessingContext context{.meeting = meeting,
                            .shell = shell,
                            .engine = *state.engine,
                            .processing_cancel = cancel,
                            .recording_starting = *state.recording_starting,
                            .allow_low_memory = allow_low_memory,
                            .mix_path = *mix,
                            .sources_used = false};
  if (auto prepared = prepare_mix(meeting, source, *mix, cancel, shell); !prepared) return fail(prepared.error());
  auto segments = transcribe_meeting(context, cancel, *state.recording_starting);
  if (!segments) return fail(segments.error());

  // Track segments were held back until the merge; send them in their final order.
  if (context.sources_used)
    for (const TranscriptSegment& segment : *segments) emit_transcript_segment(shell, meeting, segment);
  const std::string transcript = join_segment_texts(*segments);
  const ExtractedNotes notes = extract_summary_and_action_items(transcript);

  auto stored = store_result(state, meeting, *mix, *segments, transcript, notes);
  if (!stored) {
    // A rolled-back store would leave the meeting "processing" until the next start;
    // mark it failed now (best effort) so the page shows it with its audio.
    if (!stored.error().committed) report_failure(meeting, state, shell, stored.error().message);
    // Both kinds of store failure end here with an error for the caller, unlike the earlier
    // failures that go through `fail`.
    finish_run(slot, state, shell);
    return std::unexpected(std::move(stored.error().message));
  }

  (void)emit_meeting_state_changed(shell, *stored);
  // Another run may claim the slot after this call, so the retention step below must not rely on
  // holding it.
  finish_run(slot, state, shell);
  const auto pruned = apply_audio_retention_policy(state);
  // Retention may just have removed this meeting's own audio, which makes the record read after
  // the commit out of date. If the reload fails, that earlier record is returned.
  if (std::find(pruned.begin(), pruned.end(), meeting.id) != pruned.end()) {
    auto library = state.library.lock();
    if (auto reloaded = query_meeting(library->db, meeting.id)) {
      (void)emit_meeting_state_changed(shell, *reloaded);
      *stored = std::move(*reloaded);
    }
  }
  return std::move(*stored);
}

}  // namespace tovalmie
