// The meeting library the benchmarks read: a real file in a temporary folder holding
// `count` meetings of 20 segments each (the first, "meeting-00000", holds 2,000), with
// transcripts, summaries, notes and highlights of the length of real ones; and the
// library commands registered on a dispatcher with its own worker pools, as the program
// runs them.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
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
#include "meeting/library.h"
#include "meeting/page_json.h"
#include "meeting/records.h"
#include "settings/settings.h"

namespace tovalmie {

// Builds deterministic meeting libraries on disk and runs commands against them. library() creates
// a Library per size on demand; its constructor makes a temporary folder, opens the database there
// and fills it in one transaction. The Library keeps its connection for direct queries, while a
// CommandPath opens a second one to the same file, which the finished commit has already filled.
// CommandPath::call then turns the dispatcher's callback reply into a blocking call. Setup
// failures are thrown as exceptions, since constructors have no result to return.
inline constexpr int kSegmentsPerMeeting = 20;
inline constexpr int kLongMeetingSegments = 2'000;
inline const std::string kLongMeetingId = "meeting-00000";

inline void check(const DbResult<void>& result) {
  if (!result) throw std::runtime_error(result.error().message);
}

// Sentences of 6 to 20 words from a small vocabulary, the length of spoken phrases.
inline std::string sentence(std::mt19937& random) {
  static const char* const kWords[] = {"we",     "should", "ship",   "the",      "release", "after",  "review",
                                       "budget", "numbers", "look",  "fine",     "thanks",  "Anna",   "question",
                                       "about",  "customer", "data", "export",   "next",    "week",   "okay"};
  // Both bounds are inclusive, hence the - 1 for the last index.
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
  // Optional so that the destructor can close the connection before it deletes the folder holding
  // the file.
  std::optional<Connection> db;
  int meetings = 0;
  int long_segments = kLongMeetingSegments;  // of the first meeting

  explicit Library(int count, int long_meeting_segments = kLongMeetingSegments)
      : meetings(count), long_segments(long_meeting_segments) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovalmie-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    auto opened = open_meeting_library(dir);
    // Opening can succeed as a call and still carry a library_error, so both are tested before the
    // connection is taken.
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
    // One transaction spans all the inserts; otherwise SQLite would commit each row on its own,
    // which is far slower for hundreds of thousands of rows.
    auto tx = Transaction::begin(*db);
    if (!tx) throw std::runtime_error(tx.error().message);
    // The values are matched by position, so a change to kMeetingColumns must be mirrored here. ?3
    // stands twice, which is why 13 bound values fill 14 of the places.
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
    // Needs at least two meetings, and meetings * 20 no smaller than long_segments. For 10,000
    // meetings, 198,000 segments over 9,999 meetings give 19 each with 8,019 left over, so
    // meetings 1 to 8,019 get 20 and the remaining 1,980 get 19.
    const int per_meeting = (total_segments - long_segments) / (meetings - 1);
    int remainder = (total_segments - long_segments) % (meetings - 1);
    for (int m = 0; m < meetings; ++m) {
      // Five padded digits make meeting 0 match kLongMeetingId; the first-list benchmark builds
      // its folder names with the same width.
      const std::string id = fmt::format("meeting-{:05}", m);
      const int segments = m == 0 ? long_segments : per_meeting + (remainder-- > 0 ? 1 : 0);
      struct Spoken {
        std::string text;
        double start, end;
      };
      // Segments are collected first because the meeting's row, inserted before them, needs the
      // joined transcript and the total length.
      std::vector<Spoken> spoken;
      std::string transcript;
      double start = 0.0;
      for (int s = 0; s < segments; ++s) {
        std::string text = sentence(random);
        // Two seconds plus one per 15 bytes of text: 30 bytes last 4 s. Each segment starts where
        // the previous one ended, so after the loop start is the meeting's duration.
        const double end = start + 2.0 + static_cast<double>(text.size()) / 15.0;
        if (!transcript.empty()) transcript += ' ';
        transcript += text;
        spoken.push_back({std::move(text), start, end});
        start = end;
      }
      // Days stop at 28 so that every month is valid. Meeting 13 starts at 2024-02-14T13:13; the
      // pattern repeats every 840 meetings, so start times are neither unique nor in id order.
      const std::string started =
          fmt::format("2024-{:02}-{:02}T{:02}:{:02}:00+00:00", 1 + m % 12, 1 + m % 28, m % 24, m % 60);
      // Only text stored in the row; no such folder is created here. The first-list benchmark
      // replaces this exact prefix in its copy, so the two must change together.
      const std::string folder = fmt::format("/home/user/.local/share/tovalmie/meetings/{}", id);
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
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
        // Even segments are spoken by "You" and odd ones have no speaker, so readers meet both
        // cases.
        check(segment->bind_all(id, spoken[s].start, spoken[s].end, spoken[s].text,
                                s % 2 == 0 ? std::optional<std::string>("You") : std::nullopt));
        check(segment->run());
      }
    }
    check(tx->commit());
  }
};

// One library per size, filled on first use and kept until exit.
inline Library& library(int meetings) {
  static std::map<int, std::unique_ptr<Library>> libraries;
  auto& slot = libraries[meetings];
  // If the constructor throws, the slot stays empty and the next call tries again. The map has no
  // lock, so calls must not overlap.
  if (!slot) slot = std::make_unique<Library>(meetings);
  return *slot;
}

// The library's file as the program opens it, in an application state whose
// commands are registered on a dispatcher with its own worker pools.
struct CommandPath {
  std::shared_ptr<AppState> state;
  // Members are initialised in declaration order, so the runtime must stand before the dispatcher
  // made from it.
  Runtime runtime = make_runtime();
  Dispatcher dispatcher = make_dispatcher(runtime);

  explicit CommandPath(const Library& library) {
    auto opened = open_meeting_library(library.dir);
    if (!opened || opened->library_error) throw std::runtime_error("could not open the library");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    // Built with new because make_shared cannot forward designated initializers; the fields not
    // named take their defaults.
    state = std::shared_ptr<AppState>(new AppState{.settings = Guarded<Settings>(default_settings()),
                                                   .library = Guarded<LibraryState>(LibraryState{.db = std::move(opened->db)})});
#pragma GCC diagnostic pop
    if (!register_commands(dispatcher, CommandContext{.shell = {}, .state = state}))
      throw std::runtime_error("could not register the commands");
  }
  // The body runs before any member is destroyed, so the shutdown takes place while the state and
  // dispatcher still exist.
  ~CommandPath() { shutdown_runtime(runtime, std::chrono::seconds(10)); }

  CommandReply call(std::string name) {
    // Shared between this call and the callback, so the promise lives as long as either needs it.
    // It accepts one value; a second reply would throw.
    auto answer = std::make_shared<std::promise<CommandReply>>();
    auto future = answer->get_future();
    CommandMessage message{std::move(name), nlohmann::json::object(),
                           [answer](CommandReply reply) { answer->set_value(std::move(reply)); }};
    if (!invoke_handler(dispatcher, std::move(message))) return std::unexpected("not registered");
    // Blocks without a time limit until the command replies.
    return future.get();
  }
};

}  // namespace tovalmie
