/*
 * Tests for processing-job rows, meeting status updates and the JSON form of jobs and recording
 * checks. The database tests share one fixture that stores a meeting "m"; they write through the
 * job functions or plain SQL, then read back through the query functions or a row count. Several
 * end by dropping a table to see how a database failure is reported, so those steps must stay last
 * in their test. The JSON tests need no database and compare whole strings, which pins key order,
 * number format and the wording of errors.
 */
#include "meeting/jobs.h"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "support/meeting_rows.h"
#include "util/time.h"

namespace tovalmie {
namespace {

using testing::insert_meeting;
using testing::LibraryTest;
using testing::query_int;
using testing::run_sql;
using testing::sample_meeting;

// Filters the output of query_recent_jobs, so it sees only jobs within that query's limit of 30. A
// test that stores more rows than that has to count them with SQL instead. Callers use at(0),
// which throws and fails the test when no job matched.
std::vector<ProcessingJob> jobs_of(Connection& db, std::string_view meeting_id) {
  std::vector<ProcessingJob> out;
  for (ProcessingJob& job : query_recent_jobs(db))
    if (job.meeting_id == meeting_id) out.push_back(std::move(job));
  return out;
}

// Gives each test a stored meeting "m" that already carries a processing error, so that a test can
// observe the error being cleared. The base SetUp runs first, before db() is used for the insert.
class JobTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    Meeting m = sample_meeting("m");
    m.status = "recorded";
    m.processing_error = "The model is missing";
    insert_meeting(db(), m);
  }
};

// The job id is built from meeting and kind, here "m:transcription", so a second write of the same
// pair updates the existing row. Status and update time change, while created_at keeps the value
// of the first write.
TEST_F(JobTest, SecondWriteOfAJobKeepsItsRowAndFirstCreationTime) {
  upsert_processing_job(db(), "m", kTranscriptionJob, "running", std::nullopt);
  const ProcessingJob first = jobs_of(db(), "m").at(0);
  EXPECT_EQ(first.id, "m:transcription");
  EXPECT_EQ(first.kind, "transcription");
  EXPECT_EQ(first.status, "running");
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_TRUE(parse_rfc3339(first.created_at)) << first.created_at;
  EXPECT_TRUE(first.created_at.ends_with("+00:00")) << first.created_at;

  upsert_processing_job(db(), "m", kTranscriptionJob, "completed", std::nullopt);
  const auto jobs = jobs_of(db(), "m");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, "m:transcription");
  EXPECT_EQ(jobs[0].status, "completed");
  EXPECT_EQ(jobs[0].error, std::nullopt);
  EXPECT_EQ(jobs[0].created_at, first.created_at);
  // The times are parsed before comparing, and equality is allowed because both writes may fall on
  // the same clock reading.
  EXPECT_GE(parse_rfc3339(jobs[0].updated_at).value(), parse_rfc3339(first.created_at).value());
}

// Passing nullopt overwrites the stored error with NULL; it does not mean "leave the error as it
// is".
TEST_F(JobTest, AWriteWithoutErrorClearsTheError) {
  upsert_processing_job(db(), "m", kSpeakersJob, "failed", "No speakers");
  EXPECT_EQ(jobs_of(db(), "m").at(0).error, "No speakers");
  upsert_processing_job(db(), "m", kSpeakersJob, "cancelled", std::nullopt);
  EXPECT_EQ(jobs_of(db(), "m").at(0).error, std::nullopt);
  EXPECT_EQ(jobs_of(db(), "m").at(0).id, "m:speakers");
}

// The count covers the whole table, so it also shows that no row was stored under some other
// meeting id.
TEST_F(JobTest, AJobOfAnUnknownMeetingIsDroppedSilently) {
  upsert_processing_job(db(), "nobody", kTranscriptionJob, "running", std::nullopt);
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM processing_jobs"), 0);
}

TEST_F(JobTest, RecentJobsAreTheThirtyNewestByUpdateTime) {
  // Written in an order unrelated to their update times.
  for (int i = 0; i < 31; ++i) {
    // 7 and 31 share no factor, so i = 0..30 gives each second from 0 to 30 exactly once, in the
    // order 0, 7, 14, 21, 28, 4 and so on. Rows are inserted by SQL because upsert_processing_job
    // takes no timestamp.
    const int second = (i * 7) % 31;
    run_sql(db(),
            "INSERT INTO processing_jobs (id, meeting_id, kind, status, error, created_at, updated_at) "
            "VALUES (?1, 'm', 'transcription', 'completed', NULL, ?2, ?2)",
            fmt::format("job-{:02}", second), fmt::format("2025-01-01T00:00:{:02}+00:00", second));
  }
  const auto jobs = query_recent_jobs(db());
  // Of 31 rows the limit of 30 drops the oldest, job-00. The newest comes first, so the list runs
  // from job-30 down to job-01.
  ASSERT_EQ(jobs.size(), 30u);
  EXPECT_EQ(jobs.front().id, "job-30");
  EXPECT_EQ(jobs.back().id, "job-01");
}

TEST_F(JobTest, MarkingForProcessingClearsTheErrorAndStartsTheJob) {
  auto meeting = mark_meeting_processing(db(), "m");
  ASSERT_TRUE(meeting) << meeting.error();
  EXPECT_EQ(meeting->status, "processing");
  EXPECT_EQ(meeting->processing_error, std::nullopt);
  const auto jobs = jobs_of(db(), "m");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, "running");

  // An unknown meeting yields an error and must not leave a job row behind.
  EXPECT_EQ(mark_meeting_processing(db(), "nobody").error(), "Meeting not found");
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM processing_jobs WHERE meeting_id = 'nobody'"), 0);
}

TEST_F(JobTest, AutoSummaryIsSetAndReadBack) {
  auto meeting = set_meeting_auto_summary(db(), "m");
  ASSERT_TRUE(meeting);
  EXPECT_TRUE(meeting->auto_summary);
  EXPECT_EQ(query_int(db(), "SELECT auto_summary FROM meetings WHERE id = 'm'"), 1);
  EXPECT_EQ(set_meeting_auto_summary(db(), "nobody").error(), "Meeting not found");
}

TEST_F(JobTest, MeetingUpdatesReportDatabaseFailures) {
  run_sql(db(), "DROP TABLE meetings");
  // Only the queueing call puts its own prefix before the SQLite message; set_meeting_auto_summary
  // passes the message on unchanged.
  EXPECT_EQ(mark_meeting_processing(db(), "m").error(), "Failed to queue transcription: no such table: meetings");
  EXPECT_EQ(set_meeting_auto_summary(db(), "m").error(), "no such table: meetings");
}

TEST_F(JobTest, ActiveJobsAreTheQueuedAndRunningOnes) {
  // Status matching is case-sensitive: "Running" does not count as active.
  const std::pair<const char*, bool> cases[] = {{"queued", true},     {"running", true},    {"completed", false},
                                                {"failed", false},    {"cancelled", false}, {"interrupted", false},
                                                {"Running", false}};
  for (const auto& [status, active] : cases) {
    SCOPED_TRACE(status);
    // Each pass rewrites the same row, "m:transcription", so the answer depends on the current
    // status alone and not on earlier passes.
    upsert_processing_job(db(), "m", kTranscriptionJob, status, std::nullopt);
    EXPECT_EQ(meeting_has_active_jobs(db(), "m"), active);
  }
  // A meeting without jobs is a plain false, whereas a failed query is an error, so callers can
  // tell the two apart.
  EXPECT_EQ(meeting_has_active_jobs(db(), "nobody"), false);
  run_sql(db(), "DROP TABLE processing_jobs");
  EXPECT_EQ(meeting_has_active_jobs(db(), "m").error(), "Could not check background jobs: no such table: processing_jobs");
}

TEST_F(JobTest, StoredReceiptIsReadBackOrNoneOrItsError) {
  // No stored receipt is a successful result holding nullopt, not an error.
  EXPECT_EQ(query_recording_check(db(), "m").value(), std::nullopt);
  const RecordingCheck check{SavedTrackCheck{12.5, true, true, false}, std::nullopt};
  run_sql(db(), "INSERT INTO recording_checks (meeting_id, receipt) VALUES ('m', ?1)", serialize_recording_check(check));
  EXPECT_EQ(query_recording_check(db(), "m").value(), check);
  // The id is a value, never part of the statement.
  EXPECT_EQ(query_recording_check(db(), "m' OR '1'='1").value(), std::nullopt);

  // A receipt that is stored but cannot be parsed surfaces the JSON reader's message. Column 20 is
  // the closing bracket of the two-element array, where the reader finds it too short.
  run_sql(db(), "UPDATE recording_checks SET receipt = '{\"system\":[1.0,true]}'");
  EXPECT_EQ(query_recording_check(db(), "m").error(),
            "invalid length 2, expected struct SavedTrackCheck with 4 elements at line 1 column 20");
  run_sql(db(), "DROP TABLE recording_checks");
  EXPECT_EQ(query_recording_check(db(), "m").error(), "no such table: recording_checks");
}

TEST_F(JobTest, ClearingFinishedJobsKeepsTheQueuedAndRunningOnes) {
  const char* statuses[] = {"running", "queued", "completed", "failed", "interrupted"};
  for (std::size_t i = 0; i < std::size(statuses); ++i) {
    // Each status gets its own meeting, since jobs of one kind under one meeting would share an id
    // and collapse into a single row.
    insert_meeting(db(), sample_meeting(fmt::format("j{}", i)));
    upsert_processing_job(db(), fmt::format("j{}", i), kTranscriptionJob, statuses[i], std::nullopt);
  }
  // The return value is the number of rows removed: completed, failed and interrupted go, running
  // and queued stay.
  EXPECT_EQ(clear_finished_jobs(db()), 3u);
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM processing_jobs WHERE status IN ('running', 'queued')"), 2);
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM processing_jobs"), 2);
  EXPECT_EQ(clear_finished_jobs(db()), 0u);
  run_sql(db(), "DROP TABLE processing_jobs");
  // With the table gone the result still equals 0, so this call does not let a caller distinguish
  // a failure from having nothing to clear.
  EXPECT_EQ(clear_finished_jobs(db()), 0u);
}

TEST(ProcessingJobJson, KeysInFieldOrderAndNullForNoError) {
  EXPECT_EQ(serialize_processing_jobs({}), "[]");
  // The fields are initialized by position, so reordering the members of ProcessingJob would shift
  // these values as well as the expected key order.
  const std::vector<ProcessingJob> jobs = {
      {"m:transcription", "m", "transcription", "failed", "Disk \"full\"", "2025-01-01T00:00:00+00:00",
       "2025-01-01T00:00:01.5+00:00"},
      {"n:speakers", "n", "speakers", "cancelled", std::nullopt, "2025-01-02T00:00:00+00:00",
       "2025-01-02T00:00:00+00:00"},
  };
  EXPECT_EQ(serialize_processing_jobs(jobs),
            R"([{"id":"m:transcription","meeting_id":"m","kind":"transcription","status":"failed",)"
            R"("error":"Disk \"full\"","created_at":"2025-01-01T00:00:00+00:00","updated_at":"2025-01-01T00:00:01.5+00:00"},)"
            R"({"id":"n:speakers","meeting_id":"n","kind":"speakers","status":"cancelled","error":null,)"
            R"("created_at":"2025-01-02T00:00:00+00:00","updated_at":"2025-01-02T00:00:00+00:00"}])");
}

TEST(RecordingCheckJson, CompactInFieldOrderWithNullForAMissingTrack) {
  EXPECT_EQ(serialize_recording_check({SavedTrackCheck{12.5, true, true, false}, std::nullopt}),
            R"({"microphone":{"written_seconds":12.5,"sound_detected":true,"finalized":true,"had_errors":false},)"
            R"("system":null})");
  // A whole number of seconds keeps its fraction and is written as 3.0, not 3.
  EXPECT_EQ(serialize_recording_check({std::nullopt, SavedTrackCheck{3.0, false, false, true}}),
            R"({"microphone":null,"system":{"written_seconds":3.0,"sound_detected":false,"finalized":false,)"
            R"("had_errors":true}})");
  // JSON has no NaN, so the value is written as null while the other fields of the track are kept.
  EXPECT_EQ(serialize_recording_check({SavedTrackCheck{NAN, false, true, false}, std::nullopt}),
            R"({"microphone":{"written_seconds":null,"sound_detected":false,"finalized":true,"had_errors":false},)"
            R"("system":null})");
}

TEST(RecordingCheckJson, ReadsTheObjectAndArrayForms) {
  const SavedTrackCheck mic{12.5, true, true, false};
  const SavedTrackCheck sys{3.0, false, false, true};
  struct Case {
    const char* text;
    RecordingCheck expected;
  };
  // Objects accept keys in any order, ignore unknown ones such as "x" and "y", and treat a missing
  // track like null. Arrays are positional: microphone then system, and within a track seconds,
  // sound, finalized, errors. The integer 3 is accepted for the seconds and reads as 3.0.
  const Case cases[] = {
      {R"({"microphone":null})", {}},
      {R"({})", {}},
      {R"( {"system":null,"microphone":null} )", {}},
      {R"({"microphone":{"written_seconds":12.5,"sound_detected":true,"finalized":true,"had_errors":false},"x":1})",
       {mic, std::nullopt}},
      {R"({"system":{"had_errors":true,"finalized":false,"sound_detected":false,"written_seconds":3,"y":[]}})",
       {std::nullopt, sys}},
      {R"([[12.5,true,true,false],[3,false,false,true]])", {mic, sys}},
      {R"([null,null])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = recording_check_from_json(c.text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
  const RecordingCheck both{mic, sys};
  EXPECT_EQ(recording_check_from_json(serialize_recording_check(both)), both);
}

TEST(RecordingCheckJson, RefusesMalformedReceiptsWithTheReadersMessages) {
  // The column is the 1-based position of the last character consumed when the problem is noticed.
  // A missing field is noticed at the closing brace of the track, column 74, and a duplicate at
  // the closing quote of the second key, column 31. Empty text consumes nothing, hence column 0.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"microphone":{"written_seconds":1,"sound_detected":true,"finalized":true}})",
       "missing field `had_errors` at line 1 column 74"},
      {R"({"microphone":null,"microphone":null})", "duplicate field `microphone` at line 1 column 31"},
      {R"([null])", "invalid length 1, expected struct RecordingCheck with 2 elements at line 1 column 6"},
      {R"({"system":[1.0,true]})", "invalid length 2, expected struct SavedTrackCheck with 4 elements at line 1 column 20"},
      {R"({"system":{"written_seconds":"1","sound_detected":true,"finalized":true,"had_errors":true}})",
       "invalid type: string \"1\", expected f64 at line 1 column 32"},
      {R"({"system":{"written_seconds":1,"sound_detected":1,"finalized":true,"had_errors":true}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 49"},
      {R"("receipt")", "invalid type: string \"receipt\", expected struct RecordingCheck at line 1 column 9"},
      {R"({"microphone":null} x)", "trailing characters at line 1 column 21"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto read = recording_check_from_json(text);
    // Stops this test if a malformed receipt was accepted, so error() is read only when there is
    // one.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), expected);
  }
}

}  // namespace
}  // namespace tovalmie
