/*
 * Checks how transcription is held back when memory is short, in three stages. The gate turns one
 * reading of total memory and pressure into permission or a refusal text, and is driven here by
 * fixed readings. The Linux reader that produces such readings works on small files written into a
 * temporary folder. The watchdog repeats the check on its own thread with scripted readings; its
 * tests share a counter, a refusal slot and a stop channel with that thread and look at the
 * results after joining it.
 */
#include "speech/transcription_memory.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "support/speech_models.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

using namespace testing;

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
// Passed to the gate explicitly, so the cases one byte either side of it hold whatever default
// budget the options carry.
constexpr std::uint64_t kBudget = 3 * kGiB;

// The probe captures both values by copy, so it can outlive this call and gives the same reading
// each time.
MemoryProbe fixed(std::uint64_t total, std::optional<MemoryPressure> pressure) {
  return [=] { return MemoryReading{total, pressure}; };
}

TEST(MemoryGate, RefusalsByPressureFlagsAndMemory) {
  using P = MemoryPressure;
  // The rows fix the order of the checks: unreadable pressure, unknown size (a total of 0),
  // critical pressure, budget, elevated pressure. Either flag lifts the last two only. So a total
  // of 0 with critical pressure reports the unknown size, while one byte under the budget with
  // critical pressure reports the pressure.
  const struct {
    std::uint64_t total;
    std::optional<P> pressure;
    bool skip, allow;
    std::string refusal;  // "" = allowed
  } cases[] = {
      {kBudget, P::Normal, false, false, ""},
      {kBudget + 1, P::Normal, false, false, ""},
      {kBudget - 1, P::Normal, false, false, kRefusalBelowBudget},
      {kBudget - 1, P::Normal, false, true, ""},
      {kBudget - 1, P::Normal, true, false, ""},
      {kBudget, P::Warning, false, false, kRefusalElevated},
      {kBudget - 1, P::Warning, false, false, kRefusalBelowBudget},  // the budget is looked at first
      {kBudget, P::Warning, false, true, ""},
      {kBudget, P::Warning, true, false, ""},
      {kBudget, P::Critical, false, false, kRefusalCritical},
      {kBudget, P::Critical, false, true, kRefusalCritical},
      {kBudget, P::Critical, true, true, kRefusalCritical},
      {kBudget - 1, P::Critical, false, false, kRefusalCritical},
      {kBudget, std::nullopt, true, true, kRefusalUnreadable},
      {0, P::Normal, true, true, kRefusalSizeUnknown},
      {0, P::Critical, false, false, kRefusalSizeUnknown},
      {0, std::nullopt, false, false, kRefusalUnreadable},
  };
  for (const auto& c : cases) {
    // A missing pressure is printed as -1, because an empty optional must not be dereferenced.
    SCOPED_TRACE(::testing::Message() << "total " << c.total << " pressure "
                                      << (c.pressure ? static_cast<int>(*c.pressure) : -1) << " skip " << c.skip
                                      << " allow " << c.allow);
    auto result = check_transcription_memory(fixed(c.total, c.pressure),
                                             {.skip_budget_checks = c.skip, .allow_low_memory = c.allow,
                                              .budget_bytes = kBudget});
    EXPECT_EQ(result.has_value() ? "" : result.error(), c.refusal);
  }
}

TEST(MemoryGate, RecognisesRefusalsInsideOtherTexts) {
  // A refusal must be found after a prefix as well as alone, since callers may wrap it in their
  // own error text. Wording that merely resembles one, such as "Not enough RAM", must not match.
  const struct {
    std::string text;
    bool blocked;
  } cases[] = {
      {"Parakeet transcription failed: inference error: " + kRefusalCritical, true},
      {kRefusalBelowBudget, true},
      {"prefix " + kRefusalSizeUnknown, true},
      {"Failed to load Parakeet model: Inference(\"Load model from x failed: Protobuf parsing failed.\")", false},
      {"Not enough RAM", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_memory_block_error(c.text), c.blocked) << c.text;
}

// Fixture files in the layout of /proc and /sys/fs/cgroup.
class LinuxProbe : public ::testing::Test {
 protected:
  LinuxMemorySources sources() {
    LinuxMemorySources s;
    s.meminfo = dir_ / "meminfo";
    s.psi = dir_ / "pressure";
    s.self_cgroup = dir_ / "cgroup";
    s.cgroup_root = dir_ / "sys";
    // Reads physical_ when called, through this, so the sources must not outlive the fixture.
    s.physical_memory = [this] { return physical_; };
    return s;
  }
  // Returns void because ASSERT_TRUE needs that. Parent folders are made first, for nested names
  // such as sys/app/job/memory.max.
  void write(const std::string& relative, const std::string& text) {
    std::filesystem::create_directories((dir_ / relative).parent_path());
    ASSERT_TRUE(write_file(dir_ / relative, text).has_value());
  }
  // MemTotal here is deliberately not 16 GiB (that would be 16777216 kB), so a total taken from
  // this file instead of physical_memory would fail the tests.
  static std::string meminfo(std::uint64_t available_kib) {
    return "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:   " +
           std::to_string(available_kib) + " kB\nBuffers:          100 kB\n";
  }
  static std::string psi(const std::string& some, const std::string& full) {
    return "some avg10=" + some + " avg60=0.00 avg300=0.00 total=1\nfull avg10=" + full +
           " avg60=0.00 avg300=0.00 total=0\n";
  }

  TempDir dir_;
  std::uint64_t physical_ = 16 * kGiB;
};

TEST_F(LinuxProbe, PressureFromAvailableMemoryAndStallFigures) {
  using P = MemoryPressure;
  // With integer division, a tenth plus one is 1677722 KiB, barely over the exact 1677721.6, and 9
  // % comes to 1509948 KiB, clearly under it.
  constexpr std::uint64_t kKiB16G = 16 * 1024 * 1024;  // 16 GiB in KiB
  // An empty optional means the file is absent. Without a usable MemAvailable the pressure is
  // unknown, whereas missing or unparsable stall figures leave the decision to available memory
  // alone.
  const struct {
    std::string name;
    std::optional<std::string> meminfo, psi;
    std::optional<P> pressure;
  } cases[] = {
      {"plenty", meminfo(kKiB16G / 2), psi("0.00", "0.00"), P::Normal},
      {"below 10 %", meminfo(kKiB16G / 100 * 9), psi("0.00", "0.00"), P::Warning},
      {"just above 10 %", meminfo(kKiB16G / 10 + 1), std::nullopt, P::Normal},
      {"below 3 %", meminfo(kKiB16G / 100 * 2), psi("0.00", "0.00"), P::Critical},
      {"some stall at the threshold", meminfo(kKiB16G / 2), psi("20.00", "0.00"), P::Warning},
      {"some stall just below", meminfo(kKiB16G / 2), psi("19.99", "19.99"), P::Normal},
      {"full stall", meminfo(kKiB16G / 2), psi("45.10", "20.00"), P::Critical},
      {"no PSI file", meminfo(kKiB16G / 2), std::nullopt, P::Normal},
      {"PSI that cannot be parsed is left out", meminfo(kKiB16G / 2), std::string("some avg10=lots\n"), P::Normal},
      {"no meminfo", std::nullopt, psi("0.00", "0.00"), std::nullopt},
      {"meminfo without MemAvailable", std::string("MemTotal: 1 kB\n"), psi("0.00", "0.00"), std::nullopt},
      {"MemAvailable that is not a number", std::string("MemAvailable: x kB\n"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the previous case must go, or a case without one would read stale figures. Removing
    // an absent file is no error.
    std::filesystem::remove(dir_ / "meminfo");
    std::filesystem::remove(dir_ / "pressure");
    if (c.meminfo) write("meminfo", *c.meminfo);
    if (c.psi) write("pressure", *c.psi);
    const MemoryReading reading = read_linux_memory(sources());
    // The total is expected even in the cases where the pressure cannot be read.
    EXPECT_EQ(reading.total_bytes, 16 * kGiB);
    EXPECT_EQ(reading.pressure, c.pressure);
  }
}

TEST_F(LinuxProbe, SmallMachinesKeepA256MiBFloor) {
  physical_ = 4 * kGiB;  // 3 % would be about 123 MiB
  // 200 MiB is above 3 % of 4 GiB but below the floor, so only the floor makes it critical.
  write("meminfo", meminfo(200 * 1024));
  EXPECT_EQ(read_linux_memory(sources()).pressure, MemoryPressure::Critical);
  // 300 MiB clears the floor but is still under 10 % of 4 GiB, about 410 MiB.
  write("meminfo", meminfo(300 * 1024));
  EXPECT_EQ(read_linux_memory(sources()).pressure, MemoryPressure::Warning);
}

TEST_F(LinuxProbe, CgroupLimitLowersTheTotal) {
  write("meminfo", meminfo(8 * 1024 * 1024));
  // The expected total is the smallest of the physical memory and the limits found on the path up
  // to the root. "max" sets no limit, and the huge v1 figure drops out because 16 GiB is smaller.
  const struct {
    std::string name, self_cgroup;
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t total;
  } cases[] = {
      {"v2 limit", "0::/app/job\n", {{"sys/app/job/memory.max", "4294967296\n"}}, 4 * kGiB},
      {"v2 limit of an ancestor", "0::/app/job\n",
       {{"sys/app/job/memory.max", "max\n"}, {"sys/app/memory.max", "2147483648\n"}}, 2 * kGiB},
      {"v2 without a limit", "0::/app/job\n", {{"sys/app/job/memory.max", "max\n"}}, 16 * kGiB},
      {"v2 under the unified mount", "0::/\n", {{"sys/unified/memory.max", "3221225472\n"}}, 3 * kGiB},
      {"v1 limit", "4:memory:/box\n1:cpu:/\n",
       {{"sys/memory/box/memory.limit_in_bytes", "1073741824\n"},
        {"sys/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       1 * kGiB},
      {"v1 unlimited", "4:cpuacct,memory:/box\n",
       {{"sys/memory/box/memory.limit_in_bytes", "9223372036854771712\n"}}, 16 * kGiB},
      {"a limit above the physical memory", "0::/big\n", {{"sys/big/memory.max", "68719476736\n"}}, 16 * kGiB},
      {"no cgroup file", "", {}, 16 * kGiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, "v2 without a limit" would still find the 2 GiB ancestor limit of the case
    // before it.
    std::filesystem::remove_all(dir_ / "sys");
    std::filesystem::remove(dir_ / "cgroup");
    if (!c.self_cgroup.empty()) write("cgroup", c.self_cgroup);
    for (const auto& [path, text] : c.files) write(path, text);
    EXPECT_EQ(read_linux_memory(sources()).total_bytes, c.total);
  }
}

TEST(MemoryProbe, SystemProbeReadsThisMachine) {
  // The first call builds the probe, the second runs it. Exact values depend on the machine, so
  // only their presence is checked.
  const MemoryReading reading = system_memory_probe()();
  EXPECT_GT(reading.total_bytes, 0u);
  EXPECT_TRUE(reading.pressure.has_value());
}

// The watchdog with a short period: its checks come every few milliseconds.
constexpr std::chrono::milliseconds kQuick{5};

TEST(MemoryWatchdog, RefusesOnceStoresTheTextAndTerminatesTheRuns) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto slot = std::make_shared<RefusalSlot>();
  auto stop = std::make_shared<WatchdogStop>();
  auto options = onnx::make_run_options();
  ASSERT_TRUE(options.has_value());
  // Normal on the first check, critical on the second and after.
  std::thread watchdog(transcription_memory_watchdog, stop,
                       scripted_probe({kNormalMemory, kCriticalMemory}, calls), kQuick, slot, *options);
  watchdog.join();  // ends by itself after its refusal
  // A third call would mean that it went on checking after the refusal.
  EXPECT_EQ(calls->load(), 2);
  EXPECT_EQ(read_refusal(*slot), kRefusalCritical);

  // The session is created after the watchdog has ended, so the failing run below shows that the
  // termination stays set in the run options.
  auto session = onnx::create_session(test_model("level/nemo128.onnx"));
  ASSERT_TRUE(session.has_value());
  EXPECT_FALSE(run_preprocessor(*session, options->get(), std::vector<float>(800, 0.1f)).has_value());
}

TEST(MemoryWatchdog, ClosingTheChannelEndsItWithoutAnyCheck) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto slot = std::make_shared<RefusalSlot>();
  auto stop = std::make_shared<WatchdogStop>();
  // A period far longer than any test: only the closing can end the wait.
  std::thread watchdog(transcription_memory_watchdog, stop, scripted_probe({kCriticalMemory}, calls),
                       std::chrono::milliseconds(std::chrono::hours(1)), slot, nullptr);
  // This may come before the thread has begun to wait. The closing must still be noticed then, or
  // the join would last an hour.
  close_watchdog_stop(*stop);
  watchdog.join();
  // Zero calls also shows that the wait precedes the first check.
  EXPECT_EQ(calls->load(), 0);
  EXPECT_FALSE(read_refusal(*slot).has_value());
}

TEST(MemoryWatchdog, KeepsWatchingWhileMemoryIsFine) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto slot = std::make_shared<RefusalSlot>();
  auto stop = std::make_shared<WatchdogStop>();
  std::thread watchdog(transcription_memory_watchdog, stop, scripted_probe({kNormalMemory}, calls), kQuick, slot,
                       nullptr);
  while (calls->load() < 3) std::this_thread::sleep_for(kQuick);
  // Must come before the join: with normal readings nothing else ends the thread.
  close_watchdog_stop(*stop);
  watchdog.join();
  EXPECT_FALSE(read_refusal(*slot).has_value());
}

TEST(MemoryWatchdog, ThreadCarriesTheShortenedName) {
  std::string name;
  // The thread writes to the local name by reference; joining before the comparison keeps it alive
  // and makes the write visible.
  auto thread = start_watchdog_thread([&] {
    char buffer[32] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    name = buffer;
  });
  ASSERT_TRUE(thread.has_value()) << thread.error();
  thread->join();
  // Linux keeps at most 15 characters of a thread name, which is this string's length.
  EXPECT_EQ(name, "transcription-m");
}

}  // namespace
}  // namespace tovalmie
