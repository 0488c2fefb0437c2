// A one-word edit of a segment of a 10,000-segment meeting, as the window sends it:
// "update_transcript_segment" handed to the dispatcher on the calling thread, which
// stands for the window's main thread. Two times per edit:
//   main_thread_ms  how long the call held the calling thread (the main-thread task)
//   answered_ms     from the call to its answer: the save itself (the row, the
//                   transcript rebuilt, `transcript.txt` and `notes.md` rewritten and
//                   synced), which is what held the window while saves ran inside it
// The meeting's folder is real, so its text files are written as the program does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "library_fixture.h"
#include "meeting/records.h"

namespace tovalmie {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMeetings = 1'000;
constexpr int kLongSegments = 10'000;

void BM_SegmentSave(benchmark::State& state) {
  Library lib(kMeetings, kLongSegments);
  // The long meeting's tracks in a real folder, so its text files can be written.
  const auto folder = lib.dir / "meetings" / kLongMeetingId;
  std::filesystem::create_directories(folder);
  check(run_statement(*lib.db, "UPDATE meetings SET microphone_path = ?1, system_audio_path = ?2 WHERE id = ?3",
                      (folder / "microphone.wav").string(), (folder / "system-audio.wav").string(), kLongMeetingId));
  double start = 0;
  std::string text;
  {
    auto first = lib.db->prepare(
        "SELECT start_seconds, text FROM transcript_segments WHERE meeting_id = ?1 ORDER BY start_seconds LIMIT 1");
    if (!first || !first->bind(1, kLongMeetingId) || !first->step().value_or(false)) {
      state.SkipWithError("the long meeting has no segment");
      return;
    }
    start = first->column_double(0).value_or(0);
    text = first->column_text(1).value_or("");
  }

  CommandPath path(lib);
  std::vector<double> main_ms, answered_ms;
  for (auto _ : state) {
    const std::string edited = text.ends_with(" okay") ? text.substr(0, text.size() - 5) : text + " okay";
    auto answer = std::make_shared<std::promise<CommandReply>>();
    auto future = answer->get_future();
    const auto begin = Clock::now();
    invoke_handler(path.dispatcher, CommandMessage{"update_transcript_segment",
                                                   {{"meetingId", kLongMeetingId},
                                                    {"startSeconds", start},
                                                    {"originalText", text},
                                                    {"newText", edited}},
                                                   [answer](CommandReply reply) { answer->set_value(std::move(reply)); }});
    const auto handed = Clock::now();
    const CommandReply reply = future.get();
    const auto done = Clock::now();
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      return;
    }
    text = edited;
    main_ms.push_back(std::chrono::duration<double, std::milli>(handed - begin).count());
    answered_ms.push_back(std::chrono::duration<double, std::milli>(done - begin).count());
    state.SetIterationTime(std::chrono::duration<double>(handed - begin).count());
  }
  state.counters["main_thread_max_ms"] = *std::max_element(main_ms.begin(), main_ms.end());
  state.counters["answered_mean_ms"] =
      std::accumulate(answered_ms.begin(), answered_ms.end(), 0.0) / static_cast<double>(answered_ms.size());
}
BENCHMARK(BM_SegmentSave)->Iterations(20)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovalmie
