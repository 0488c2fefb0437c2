// The main thread during the first meeting list of a large library, as the page
// starts: one page asks for "list_meetings" and, right beside it, for
// "list_processing_jobs" (a main-thread command that takes the library lock), as the
// page's start-up loaders do, while a second page pings the main thread every 2 ms
// with "is_meeting_recording" (which never waits for a lock). Each iteration is a start
// in a process of its own: the library file (10,000 or 100,000 meetings of 20 segments)
// is in place and opened anew behind a bridge, and nothing is kept from a list before.
//   MainWait/0/N  the floor: the list alone, without the jobs list beside it
//   MainWait/1/N  before: the same list written whole under the library lock (its
//                 rows copied once more than the old command did, a few per cent)
//   MainWait/2/N  the program: the list command as registered (rows read under the
//                 lock, written after it is released)
// Counters (the time reported is list_ms):
//   worst_ping_ms  the longest ping while the list was asked and read: how long the
//                  main thread was held
//   list_ms        from asking for the list to its last byte
//   pings          pings answered meanwhile
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "bridge/bridge_harness.h"
#include "bridge/raw_connection.h"
#include "library_fixture.h"
#include "meeting/meeting_list.h"
#include "quiet_logging.h"
#include "util/json.h"

namespace tovalmie {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

enum Variant { kListAlone = 0, kWrittenUnderLock = 1, kProgram = 2 };

// Reads exactly `count` bytes, keeping them in `keep` when given.
void receive(int fd, std::size_t count, std::string* keep = nullptr) {
  static thread_local std::vector<char> buffer(1 << 20);
  while (count > 0) {
    const ssize_t n = ::recv(fd, buffer.data(), std::min(count, buffer.size()), 0);
    if (n <= 0) throw std::runtime_error("the bridge closed the socket");
    if (keep) keep->append(buffer.data(), static_cast<std::size_t>(n));
    count -= static_cast<std::size_t>(n);
  }
}

// Reads `frames` whole server frames, dropping their payloads.
void skip_frames(int fd, int frames) {
  for (int i = 0; i < frames; ++i) {
    std::string head;
    receive(fd, 2, &head);
    std::size_t payload = static_cast<std::uint8_t>(head[1]) & 0x7F;
    const std::size_t extended = payload == 127 ? 8 : payload == 126 ? 2 : 0;
    if (extended > 0) {
      std::string length;
      receive(fd, extended, &length);
      payload = 0;
      for (char byte : length) payload = (payload << 8) | static_cast<std::uint8_t>(byte);
    }
    receive(fd, payload);
  }
}

// A page connected to the bridge.
struct Page {
  testing::RawConnection socket;

  explicit Page(const testing::BridgeThread& bridge) : socket(bridge.port()) {
    if (!socket.upgrade(bridge.host(), bridge.cookie(), "http://" + bridge.host()))
      throw std::runtime_error("the bridge refused the socket");
  }
};

// Pings every 2 ms until `stop` (a ping that comes back late is followed at once);
// the longest ping and the count, from the second one on (`started`).
struct Pinger {
  std::atomic<bool> started = false, stop = false;
  double worst_ms = 0;
  int pings = 0;

  void run(testing::RawConnection& socket) {
    auto next = Clock::now();
    for (std::uint64_t id = 1; !stop.load(); ++id) {
      std::this_thread::sleep_until(next);
      const auto sent = Clock::now();
      next = sent + std::chrono::milliseconds(2);
      socket.send(testing::client_frame(0x81, fmt::format(R"({{"id":{},"cmd":"is_meeting_recording"}})", id)));
      const std::string answer = fmt::format(R"("id":{},)", id);
      for (;;) {
        auto frame = socket.next_frame(std::chrono::seconds(60));
        if (!frame) throw std::runtime_error("a ping was not answered");
        if (frame->payload.find(answer) != std::string::npos) break;
      }
      if (started.load()) {
        worst_ms = std::max(worst_ms, ms_since(sent));
        ++pings;
      }
      started.store(true);
    }
  }
};

// The counters of one start.
struct Start {
  double worst_ping_ms = 0, list_ms = 0, pings = 0;
};

Start start_once(const Library& lib, Variant variant) {
  CommandPath path(lib);
  if (variant == kWrittenUnderLock) {
    path.dispatcher.commands.at("list_meetings").body = [app = path.state](const CommandArgs&) -> CommandReply {
      auto library = app->library.lock();
      return meeting_list_json(library->db);
    };
  }
  testing::BridgeThread bridge(path.dispatcher, BridgeOptions{.assets = {}, .playback_folders = {}});
  Page page(bridge), ping_page(bridge);
  Pinger pinger;
  std::thread pings([&] { pinger.run(ping_page.socket); });
  while (!pinger.started.load()) std::this_thread::yield();

  const auto asked = Clock::now();
  page.socket.send(testing::client_frame(0x81, R"({"id":1,"cmd":"list_meetings"})"));
  if (variant != kListAlone)
    page.socket.send(testing::client_frame(0x81, R"({"id":2,"cmd":"list_processing_jobs"})"));
  skip_frames(page.socket.fd(), variant == kListAlone ? 1 : 2);
  const double list_ms = ms_since(asked);
  pinger.stop.store(true);
  pings.join();
  return {.worst_ping_ms = pinger.worst_ms, .list_ms = list_ms, .pings = static_cast<double>(pinger.pings)};
}

void BM_MainWait(benchmark::State& state) {
  quiet_logging();
  const auto variant = static_cast<Variant>(state.range(0));
  const Library& lib = library(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    // Each start in a process of its own, forked from this one before it starts any
    // thread: nothing is kept from an earlier list (memory, sizes), as at a start.
    int results[2];
    if (::pipe(results) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(results[0]);
      Start start;
      try {
        start = start_once(lib, variant);
      } catch (const std::exception&) {
        ::_exit(1);
      }
      const bool written = ::write(results[1], &start, sizeof start) == sizeof start;
      ::_exit(written ? 0 : 1);
    }
    ::close(results[1]);
    Start start;
    const bool read = ::read(results[0], &start, sizeof start) == sizeof start;
    ::close(results[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the start did not list");
      break;
    }
    state.SetIterationTime(start.list_ms / 1000.0);
    state.counters["worst_ping_ms"] = start.worst_ping_ms;
    state.counters["list_ms"] = start.list_ms;
    state.counters["pings"] = start.pings;
  }
}

double statistic_min(const std::vector<double>& v) { return *std::ranges::min_element(v); }
double statistic_max(const std::vector<double>& v) { return *std::ranges::max_element(v); }

void variants(benchmark::internal::Benchmark* b) {
  for (int meetings : {10'000, 100'000})
    for (int variant : {kListAlone, kWrittenUnderLock, kProgram}) b->Args({variant, meetings});
  b->Iterations(1)->Repetitions(7)->UseManualTime()->Unit(benchmark::kMillisecond);
  b->ComputeStatistics("min", statistic_min)->ComputeStatistics("max", statistic_max);
}
BENCHMARK(BM_MainWait)->Apply(variants);

}  // namespace
}  // namespace tovalmie
