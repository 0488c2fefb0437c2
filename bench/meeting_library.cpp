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
#include <stdlib.h>

#include <chrono>
#include <cstdlib>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands.h"
#include "core/dispatcher.h"
#include "core/runtime.h"
#include "core/state.h"
#include "db/sqlite.h"
#include "settings/settings.h"
#include "meeting/library.h"
#include "meeting/meeting_list.h"
#include "meeting/page_json.h"
#include "meeting/records.h"

namespace tovalmie {
namespace {

constexpr int kMeetings = 10'000;
constexpr int kSegmentsPerMeeting = 20;
constexpr int kLongMeetingSegments = 2'000;
const std::string kLongMeetingId = "meeting-00000";

void check(const DbResult<void>& result) {
  if (!result) throw std::runtime_error(result.error().message);
}

// Sentences of 6 to 20 words from a small vocabulary, the length of spoken phrases.
std::string sentence(std::mt19937& random) {
  static const char* const kWords[] = {"we",     "should", "ship",   "the",      "release", "after",  "review",
                                       "budget", "numbers", "look",  "fine",     "thanks",  "Anna",   "question",
                                       "about",  "customer", "data", "export",   "next",    "week",   "okay"};
  std::uniform_int_distribution<int> length(6, 20), word(0, std::size(kWords) - 1);
  std::string text;
  for (int i = length(random); i > 0; --i) {
    if (!text.empty()) text += ' ';
    text += kWords[word(random)];
  }
  return text;
}

struct Library {
  std::filesystem::path dir;
  std::optional<Connection> db;
  int meetings = 0;

  explicit Library(int count) : meetings(count) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovalmie-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    auto opened = open_meeting_library(dir);
    if (!opened || opened->library_error) throw std::runtime_error("could not open the library");
    db.emplace(std::move(opened->db));
    fill();
  }
  ~Library() {
    db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  void fill() {
    std::mt19937 random(42);
    auto tx = Transaction::begin(*db);
    if (!tx) throw std::runtime_error(tx.error().message);
    auto meeting = db->prepare(fmt::format(
        "INSERT INTO meetings ({}) VALUES (?1, ?2, 'ready', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, NULL, ?3, "
        "NULL, 'parakeet-tdt-0.6b-v3', NULL, 0, ?13)",
        kMeetingColumns));
    auto segment = db->prepare(
        "INSERT INTO transcript_segments (meeting_id, start_seconds, end_seconds, text, speaker) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!meeting || !segment) throw std::runtime_error("could not prepare the fill statements");

    // The long meeting first, the other segments spread evenly over the rest.
    const int total_segments = meetings * kSegmentsPerMeeting;
    const int per_meeting = (total_segments - kLongMeetingSegments) / (meetings - 1);
    int remainder = (total_segments - kLongMeetingSegments) % (meetings - 1);
    for (int m = 0; m < meetings; ++m) {
      const std::string id = fmt::format("meeting-{:05}", m);
      const int segments = m == 0 ? kLongMeetingSegments : per_meeting + (remainder-- > 0 ? 1 : 0);
      struct Spoken {
        std::string text;
        double start, end;
      };
      std::vector<Spoken> spoken;
      std::string transcript;
      double start = 0.0;
      for (int s = 0; s < segments; ++s) {
        std::string text = sentence(random);
        const double end = start + 2.0 + static_cast<double>(text.size()) / 15.0;
        if (!transcript.empty()) transcript += ' ';
        transcript += text;
        spoken.push_back({std::move(text), start, end});
        start = end;
      }
      const std::string started =
          fmt::format("2024-{:02}-{:02}T{:02}:{:02}:00+00:00", 1 + m % 12, 1 + m % 28, m % 24, m % 60);
      const std::string folder = fmt::format("/home/user/.local/share/tovalmie/meetings/{}", id);
      meeting->reset();
      check(meeting->bind_all(id, fmt::format("Meeting {}", m), started, started, start, folder + "/microphone.wav",
                              folder + "/system-audio.wav", folder + "/meeting.wav", transcript,
                              sentence(random) + ". " + sentence(random) + ".",
                              serialize_string_list({sentence(random), sentence(random)}),
                              serialize_note_map({{"summary_prompt", sentence(random)}}),
                              serialize_highlights({12.5, start / 2})));
      check(meeting->run());
      for (std::size_t s = 0; s < spoken.size(); ++s) {
        segment->reset();
        check(segment->bind_all(id, spoken[s].start, spoken[s].end, spoken[s].text,
                                s % 2 == 0 ? std::optional<std::string>("You") : std::nullopt));
        check(segment->run());
      }
    }
    check(tx->commit());
  }
};

Library& library(int meetings = kMeetings) {
  static std::map<int, std::unique_ptr<Library>> libraries;
  auto& slot = libraries[meetings];
  if (!slot) slot = std::make_unique<Library>(meetings);
  return *slot;
}

// The library's file as the program opens it, in an application state whose
// commands are registered on a dispatcher with its own worker pools.
struct CommandPath {
  std::shared_ptr<AppState> state;
  Runtime runtime = make_runtime();
  Dispatcher dispatcher = make_dispatcher(runtime);

  explicit CommandPath(const Library& library) {
    auto opened = open_meeting_library(library.dir);
    if (!opened || opened->library_error) throw std::runtime_error("could not open the library");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    state = std::shared_ptr<AppState>(new AppState{.settings = Guarded<Settings>(default_settings()),
                                                   .library = Guarded<LibraryState>(LibraryState{.db = std::move(opened->db)})});
#pragma GCC diagnostic pop
    if (!register_commands(dispatcher, CommandContext{.shell = {}, .state = state}))
      throw std::runtime_error("could not register the commands");
  }
  ~CommandPath() { shutdown_runtime(runtime, std::chrono::seconds(10)); }

  CommandReply call(std::string name) {
    auto answer = std::make_shared<std::promise<CommandReply>>();
    auto future = answer->get_future();
    CommandMessage message{std::move(name), nlohmann::json::object(),
                           [answer](CommandReply reply) { answer->set_value(std::move(reply)); }};
    if (!invoke_handler(dispatcher, std::move(message))) return std::unexpected("not registered");
    return future.get();
  }
};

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
  Connection& db = *library().db;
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
  Connection& db = *library().db;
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
  Connection& db = *library().db;
  for (auto _ : state) benchmark::DoNotOptimize(meeting_list_json(db));
}
BENCHMARK(BM_MeetingListJson)->Unit(benchmark::kMillisecond);

void BM_QueryAllMeetingsOnly(benchmark::State& state) {
  Connection& db = *library().db;
  for (auto _ : state) benchmark::DoNotOptimize(query_all_meetings(db));
}
BENCHMARK(BM_QueryAllMeetingsOnly)->Unit(benchmark::kMillisecond);

void BM_OneMeetingSegments(benchmark::State& state) {
  Connection& db = *library().db;
  for (auto _ : state) {
    auto segments = query_transcript_segments(db, kLongMeetingId);
    if (!segments || segments->size() != kLongMeetingSegments) state.SkipWithError("segments missing");
    benchmark::DoNotOptimize(segments);
  }
}
BENCHMARK(BM_OneMeetingSegments)->Unit(benchmark::kMillisecond);

void BM_OneMeetingSegmentsReply(benchmark::State& state) {
  Connection& db = *library().db;
  for (auto _ : state) {
    auto segments = query_transcript_segments(db, kLongMeetingId);
    benchmark::DoNotOptimize(segments_to_json(segments.value()));
  }
}
BENCHMARK(BM_OneMeetingSegmentsReply)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovalmie
