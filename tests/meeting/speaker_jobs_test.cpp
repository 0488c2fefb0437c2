// The speaker-labelling estimate from past runs, the speaker job list, and cancelling a
// speaker job.
#include "meeting/speaker_jobs.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "support/app_state.h"
#include "support/meeting_rows.h"
#include "support/recording_shell.h"

namespace tovalmie {
namespace {

using nlohmann::json;
using testing::EmittedEvent;

class SpeakerJobs : public testing::AppStateTest {
 protected:
  // One timing row; none for a NULL column.
  void add_timing(std::optional<double> audio_seconds, std::optional<double> elapsed_seconds) {
    auto library = this->library();
    // created_at is the same in each row, so only the order of insertion tells which runs are
    // newest.
    auto statement = library->db.prepare(
        "INSERT INTO speaker_job_timings (audio_seconds, elapsed_seconds, created_at) VALUES (?1, ?2, 'x')");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(audio_seconds ? statement->bind(1, *audio_seconds) : statement->bind(1, std::nullopt));
    ASSERT_TRUE(elapsed_seconds ? statement->bind(2, *elapsed_seconds) : statement->bind(2, std::nullopt));
    ASSERT_TRUE(statement->run());
  }
  void clear_timings() { testing::run_sql(library()->db, "DELETE FROM speaker_job_timings"); }

  // Parsing sorts the object keys, so a check on the order of keys has to use the raw text
  // instead.
  json state_reply() { return json::parse(speaker_labeling_state(state())); }
};

TEST_F(SpeakerJobs, TheRateIsTheUpperMedianOfTheNewestTwentyRatios) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> timings;  // audio, elapsed; oldest first
    double rate;
    bool measured;
  };
  std::vector<std::pair<double, double>> twenty_five;
  // Five old slow runs, then twenty fast ones: only the fast ones count.
  for (int i = 0; i < 5; ++i) twenty_five.push_back({10.0, 90.0});
  // The ratios run from 0.10 to 0.29, and index 10 of the sorted twenty is 0.20. If the five old
  // runs at 9.0 counted too, index 12 of twenty-five would give 0.22.
  for (int i = 0; i < 20; ++i) twenty_five.push_back({10.0, 1.0 + 0.1 * i});
  // A ratio is elapsed time over audio time. {10, 2} and {10, 5} give 0.2 and 0.5, and index 2 / 2
  // = 1 picks 0.5. Without a usable ratio the rate is 0.35 and measured is false. There is no cap
  // at 1, as {2, 4} shows.
  const Case cases[] = {
      {"no runs", {}, 0.35, false},
      {"two ratios: the upper middle", {{10, 2}, {10, 5}}, 0.5, true},
      {"three ratios: the middle", {{10, 9}, {10, 2}, {10, 3}}, 0.3, true},
      {"a run slower than the audio", {{2, 4}}, 2.0, true},
      {"zero audio and zero elapsed are left out", {{0, 5}, {10, 0}, {10, 4}}, 0.4, true},
      {"only unusable rows", {{0, 5}, {10, 0}, {-10, 5}}, 0.35, false},
      {"only the newest twenty of twenty-five", twenty_five, 0.2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database, so rows of the previous case would otherwise join the median.
    clear_timings();
    for (const auto& [audio, elapsed] : c.timings) add_timing(audio, elapsed);
    const SpeakerRate rate = speaker_labeling_rate(library()->db);
    EXPECT_DOUBLE_EQ(rate.rate, c.rate);
    EXPECT_EQ(rate.measured, c.measured);
    const json reply = state_reply();
    EXPECT_DOUBLE_EQ(reply["rate"].get<double>(), c.rate);
    EXPECT_EQ(reply["measured"], c.measured);
  }
}

TEST_F(SpeakerJobs, ABrokenTableGivesTheDefault) {
  add_timing(10, 2);
  // The row added above would give 0.2. A failed query is answered like an empty table, with the
  // default and no error for the caller.
  testing::run_sql(library()->db, "DROP TABLE speaker_job_timings");
  const SpeakerRate rate = speaker_labeling_rate(library()->db);
  EXPECT_EQ(rate.rate, 0.35);
  EXPECT_FALSE(rate.measured);
}

TEST_F(SpeakerJobs, TheStateListsOnlySpeakerJobsNewestFirst) {
  {
    auto library = this->library();
    testing::insert_meeting(library->db, testing::sample_meeting("m1"));
    testing::insert_meeting(library->db, testing::sample_meeting("m2"));
    upsert_processing_job(library->db, "m1", kSpeakersJob, "failed", "no model");
    upsert_processing_job(library->db, "m1", kTranscriptionJob, "completed", std::nullopt);
    upsert_processing_job(library->db, "m2", kSpeakersJob, "cancelled", std::nullopt);
    // Times to the second would tie; set them apart.
    testing::run_sql(library->db, "UPDATE processing_jobs SET updated_at = '2025-01-01T00:00:01+00:00' WHERE id = 'm1:speakers'");
    // m2 is now two seconds newer than m1, so it must come first. The ids join the meeting id and
    // the job kind.
    testing::run_sql(library->db, "UPDATE processing_jobs SET updated_at = '2025-01-01T00:00:03+00:00' WHERE id = 'm2:speakers'");
  }
  const json reply = state_reply();
  // The reply has exactly the keys rate, measured and jobs.
  EXPECT_EQ(reply.size(), 3u);
  ASSERT_EQ(reply["jobs"].size(), 2u) << reply;
  EXPECT_EQ(reply["jobs"][0]["id"], "m2:speakers");
  EXPECT_EQ(reply["jobs"][1]["id"], "m1:speakers");
  EXPECT_EQ(reply["jobs"][1]["error"], "no model");
  // Key order of the reply.
  EXPECT_TRUE(speaker_labeling_state(state()).starts_with(R"({"rate":0.35,"measured":false,"jobs":[{"id":"m2:speakers",)"));
}

TEST_F(SpeakerJobs, CancelMarksTheJobAndTellsThePage) {
  testing::insert_meeting(library()->db, testing::sample_meeting("m1"));
  // m1 waits twice, and both entries must go while m0 and m2 keep their order. No job is marked as
  // current.
  state().speaker_jobs.lock()->queue = {"m0", "m1", "m2", "m1"};
  testing::RecordingShell recorder;

  cancel_speaker_labeling(state(), recorder.shell(), "m1");
  EXPECT_EQ(state().speaker_jobs.lock()->queue, (std::deque<std::string>{"m0", "m2"}));
  const EmittedEvent changed{"speaker-job-changed", R"({"meetingId":"m1","message":null,"status":"cancelled"})"};
  // One event is sent for the call, not one for each queue entry removed.
  EXPECT_EQ(recorder.snapshot(), std::vector<EmittedEvent>{changed});
  const auto jobs = query_recent_jobs(library()->db);
  // No job row existed before the call, so cancelling has to create one as well as update one.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, "m1:speakers");
  EXPECT_EQ(jobs[0].status, "cancelled");
  // The flag stays down, because raising it is meant for a running job and m1 was only queued.
  EXPECT_FALSE(state().speaker_cancel->load());

  // A meeting that does not exist: no row, but the page still hears of it.
  cancel_speaker_labeling(state(), recorder.shell(), "ghost");
  // The count still covers m1's row alone.
  EXPECT_EQ(query_recent_jobs(library()->db).size(), 1u);
  EXPECT_EQ(recorder.named("speaker-job-changed").back().payload,
            R"({"meetingId":"ghost","message":null,"status":"cancelled"})");
}

// For the current job the cancel raises the shared flag and stops there: unlike for a queued job,
// the call itself writes no cancelled row and sends no event.
TEST_F(SpeakerJobs, CancellingTheRunningJobOnlySetsTheFlag) {
  testing::insert_meeting(library()->db, testing::sample_meeting("m1"));
  state().speaker_jobs.lock()->current = "m1";
  testing::RecordingShell recorder;
  cancel_speaker_labeling(state(), recorder.shell(), "m1");
  EXPECT_TRUE(state().speaker_cancel->load());
  EXPECT_EQ(recorder.snapshot(), std::vector<EmittedEvent>{});
  EXPECT_TRUE(query_recent_jobs(library()->db).empty());
}

}  // namespace
}  // namespace tovalmie
