/*
 * Estimates the speed of speaker labeling from recent timings, reports it with the labeling jobs
 * as JSON, and cancels labeling for a meeting. The job queue and the database have separate locks,
 * taken one after the other and never together here.
 */
#include "meeting/speaker_jobs.h"

#include <algorithm>
#include <cmath>

#include "core/events.h"
#include "util/json.h"
#include "util/log.h"

namespace tovalmie {
namespace {

// A zero `audio_seconds` makes the ratio NULL, which the reader skips.
constexpr std::string_view kRecentRatiosSql =
    "SELECT elapsed_seconds / audio_seconds FROM speaker_job_timings ORDER BY id DESC LIMIT 20";

}  // namespace

SpeakerRate speaker_labeling_rate(Connection& db) {
  auto statement = db.prepare(kRecentRatiosSql);
  if (!statement) return {};
  auto ratios = collect_rows<double>(*statement, UnreadableRow::Skip,
                                     [](const Statement& row) { return row.column_double(0); });
  if (!ratios) return {};
  // NaN has to go before the sort, which needs values that can be ordered.
  std::erase_if(*ratios, [](double ratio) { return !std::isfinite(ratio) || ratio <= 0.0; });
  if (ratios->empty()) return {};
  std::ranges::sort(*ratios);
  // The upper median, which one odd run hardly moves: for 0.2, 0.4, 0.5 and 0.9 the index is 4 / 2
  // = 2, giving 0.5.
  return {.rate = (*ratios)[ratios->size() / 2], .measured = true};
}

std::string speaker_labeling_state(AppState& state) {
  SpeakerRate rate;
  std::vector<ProcessingJob> jobs;
  {
    auto library = state.library.lock();
    rate = speaker_labeling_rate(library->db);
    jobs = query_recent_jobs(library->db);
  }
  std::erase_if(jobs, [](const ProcessingJob& job) { return job.kind != kSpeakersJob; });
  JsonWriter writer;
  writer.begin_object().field("rate", rate.rate).field("measured", rate.measured).field("jobs", jobs).end_object();
  return writer.take();
}

void cancel_speaker_labeling(AppState& state, const Shell& shell, std::string_view meeting_id) {
  bool running = false;
  {
    // One lock covers both the removal and the check of `current`, so the two see the same state
    // of the queue.
    auto jobs = state.speaker_jobs.lock();
    std::erase(jobs->queue, meeting_id);
    running = jobs->current == meeting_id;
  }
  if (running) {
    // A running job is only signalled; its cancelled row and event are not written here.
    state.speaker_cancel->store(true);
    return;
  }
  upsert_processing_job(state.library.lock()->db, meeting_id, kSpeakersJob, "cancelled", std::nullopt);
  JsonWriter payload;
  payload.begin_object().field("meetingId", meeting_id).field("message", nullptr).field("status", "cancelled").end_object();
  if (auto sent = emit_event(shell, kSpeakerJobChangedEvent, payload.text()); !sent)
    log_warn(kLogMeeting, "{}", sent.error());
}

}  // namespace tovalmie
