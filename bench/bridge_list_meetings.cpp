// "list_meetings" as a browser page receives it: the command sent over the bridge's
// WebSocket, its reply read whole from the socket, at 1,000, 10,000 and 100,000
// meetings (20 segments each; 2.7, 27 and 272 MB replies), beside the floor: the SQLite
// shell writing the same rows as JSON (`sqlite3 -json`, process start included).
//
// The bridge runs on a thread of its own with the program's library commands; the page
// is a plain socket that reads the reply as fast as it arrives and keeps none of it, so
// the time is the core's and the bridge's. Before timing, the first reply is compared
// with the list command's own text, and one more list is read, so that the timed ones
// reuse the memory of the one before as they do in the running program.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "bridge/bridge_harness.h"
#include "bridge/raw_connection.h"
#include "library_fixture.h"
#include "page_socket.h"
#include "meeting/meeting_list.h"

namespace tovalmie {
namespace {

// One page on one library: the commands, the bridge serving them and an open socket.
struct SocketPath {
  CommandPath commands;
  testing::BridgeThread bridge;
  testing::RawConnection socket;
  std::uint64_t next_id = 1;

  explicit SocketPath(const Library& library)
      : commands(library),
        bridge(commands.dispatcher, BridgeOptions{.assets = {}, .playback_folders = {}}),
        socket(bridge.port()) {
    if (!socket.upgrade(bridge.host(), bridge.cookie(), "http://" + bridge.host()))
      throw std::runtime_error("the bridge refused the socket");
  }

  std::size_t list_meetings(std::string* keep = nullptr) { return list_meetings_over(socket, next_id++, keep); }
};

// Each benchmark at the library sizes, by the wall clock (the work is on other threads).
void at_library_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1'000)->Arg(10'000)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
}

void BM_ListMeetingsOverSocket(benchmark::State& state) {
  Library& lib = library(static_cast<int>(state.range(0)));
  SocketPath path(lib);
  std::string first;
  path.list_meetings(&first);
  if (first != "{\"id\":1,\"ok\":" + meeting_list_json(*lib.db) + "}") {
    state.SkipWithError("the reply differs from the list command's text");
    return;
  }
  // As in the running program, where every list after the first is written into the
  // memory the one before gave back (the check above took it).
  path.list_meetings();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = path.list_meetings();
  state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ListMeetingsOverSocket)->Apply(at_library_sizes);

// The floor: the SQLite shell writing every meeting, newest first, as JSON.
void BM_SqliteShellJson(benchmark::State& state) {
  Library& lib = library(static_cast<int>(state.range(0)));
  const std::string command =
      fmt::format("sqlite3 -json '{}' 'SELECT * FROM meetings ORDER BY started_at DESC' > /dev/null",
                  (lib.dir / kMeetingLibraryFileName).string());
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("the sqlite3 shell failed");
}
BENCHMARK(BM_SqliteShellJson)->Apply(at_library_sizes);

}  // namespace
}  // namespace tovalmie
