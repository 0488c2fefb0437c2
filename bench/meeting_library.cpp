// Meeting library reads at the size of a long-used library: 10,000 meetings holding
// 200,000 transcript segments, one meeting with 2,000 of them. Measures what the page
// waits for: the meeting list (query and JSON of every meeting) and one meeting's
// segments.
//
// The list command is also measured as the page calls it ("list_meetings" through the
// dispatcher and its worker pool) at 1,000, 10,000 and 50,000 meetings (20 segments
// each, the long meeting first), beside the floor: the SQLite shell's `SELECT *` of
// the same file. Before timing, the command's reply is checked against the records'
// JSON of every meeting.
//
// Each library is a real file in a temporary folder, filled once before its first
// benchmark and removed at exit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "library_fixture.h"
#include "meeting/meeting_list.h"
#include "meeting/page_json.h"
#include "meeting/records.h"

namespace tovalmie {
namespace {

constexpr int kMeetings = 10'000;

// "list_meetings" as the page calls it. The first reply is compared with the records'
// JSON of the same rows before anything is timed.
void BM_ListMeetingsCommand(benchmark::State& state) {
  const int meetings = static_cast<int>(state.range(0));
  Library& lib = library(meetings);
  CommandPath path(lib);
  const CommandReply first = path.call("list_meetings");
  if (!first || *first != to_compact_json(query_all_meetings(*lib.db))) {
    state.SkipWithError("the reply differs from the records' JSON");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const CommandReply reply = path.call("list_meetings");
    bytes = reply ? reply->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ListMeetingsCommand)->Arg(1'000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// The floor: the SQLite shell printing every column of every meeting of the same
// file, process start included.
void BM_SqliteShellSelectAll(benchmark::State& state) {
  Library& lib = library(static_cast<int>(state.range(0)));
  const std::string command =
      fmt::format("sqlite3 '{}' 'SELECT * FROM meetings' > /dev/null", (lib.dir / kMeetingLibraryFileName).string());
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("the sqlite3 shell failed");
}
BENCHMARK(BM_SqliteShellSelectAll)->Arg(1'000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// What the list needs: the query, then each meeting's JSON text.
void BM_ListMeetings(benchmark::State& state) {
  Connection& db = *library(kMeetings).db;
  for (auto _ : state) {
    const std::vector<Meeting> meetings = query_all_meetings(db);
    if (meetings.size() != kMeetings) state.SkipWithError("meetings missing");
    std::size_t bytes = 0;
    for (const Meeting& meeting : meetings) bytes += serialize_meeting(meeting).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ListMeetings)->Unit(benchmark::kMillisecond);

// The same, with every meeting appended to one reply text (27 MB here), which adds the
// cost of growing one large buffer.
void BM_ListMeetingsOneReply(benchmark::State& state) {
  Connection& db = *library(kMeetings).db;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::vector<Meeting> meetings = query_all_meetings(db);
    JsonWriter reply;
    reply.begin_array();
    for (const Meeting& meeting : meetings) write_json(reply, meeting);
    reply.end_array();
    bytes = reply.text().size();
    benchmark::DoNotOptimize(reply.text().data());
  }
  state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ListMeetingsOneReply)->Unit(benchmark::kMillisecond);

// The list command's own writer: the rows straight into one reply text.
void BM_MeetingListJson(benchmark::State& state) {
  Connection& db = *library(kMeetings).db;
  for (auto _ : state) benchmark::DoNotOptimize(meeting_list_json(db));
}
BENCHMARK(BM_MeetingListJson)->Unit(benchmark::kMillisecond);

void BM_QueryAllMeetingsOnly(benchmark::State& state) {
  Connection& db = *library(kMeetings).db;
  for (auto _ : state) benchmark::DoNotOptimize(query_all_meetings(db));
}
BENCHMARK(BM_QueryAllMeetingsOnly)->Unit(benchmark::kMillisecond);

void BM_OneMeetingSegments(benchmark::State& state) {
  Connection& db = *library(kMeetings).db;
  for (auto _ : state) {
    auto segments = query_transcript_segments(db, kLongMeetingId);
    if (!segments || segments->size() != kLongMeetingSegments) state.SkipWithError("segments missing");
    benchmark::DoNotOptimize(segments);
  }
}
BENCHMARK(BM_OneMeetingSegments)->Unit(benchmark::kMillisecond);

void BM_OneMeetingSegmentsReply(benchmark::State& state) {
  Connection& db = *library(kMeetings).db;
  for (auto _ : state) {
    auto segments = query_transcript_segments(db, kLongMeetingId);
    benchmark::DoNotOptimize(segments_to_json(segments.value()));
  }
}
BENCHMARK(BM_OneMeetingSegmentsReply)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovalmie
