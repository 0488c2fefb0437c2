/*
 * Turns Linux memory figures into a yes or a refusal text, once on demand or repeatedly from a
 * watchdog thread. `read_linux_memory` gathers the total, the cgroup limit, the available memory
 * and the stall figures into a `MemoryReading`, and `check_transcription_memory` judges that
 * reading. Parsers return an empty optional for bad input: a lost cgroup or stall figure is left
 * out, while a lost available-memory figure makes the gate refuse. The watchdog shares only the
 * stop channel and the refusal slot with the call it guards.
 */
#include "speech/transcription_memory.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/text.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

// sysconf reports failure as -1, which becomes 0, the "unknown" value the gate refuses on. Both
// factors are widened before multiplying: 4194304 pages of 4096 bytes give 16 GiB.
std::uint64_t sysconf_physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number, so "max", an empty string, "12 kB" and a value beyond 64 bits
  // all give nothing instead of a partial result.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Lines of `text`, without their line feeds.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the caller's string must outlive them. A final line feed adds
  // no empty line: "a\n" gives just "a", while "a\n\nb" gives three entries.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// "MemAvailable:   21823824 kB" in bytes.
std::optional<std::uint64_t> mem_available(std::string_view meminfo) {
  for (std::string_view line : lines_of(meminfo)) {
    const std::vector<std::string_view> fields = split_whitespace(line);
    if (fields.size() < 2 || fields[0] != "MemAvailable:") continue;
    const auto value = parse_u64(fields[1]);
    if (!value) return std::nullopt;
    const bool kilobytes = fields.size() >= 3 && fields[2] == "kB";
    // For the line shown above, 21823824 kB becomes 22347595776 bytes; without the "kB" unit the
    // number is taken as bytes.
    return kilobytes ? *value * 1024 : *value;
  }
  return std::nullopt;
}

// The avg10 figure of the PSI line that starts with `kind` ("some" or "full").
std::optional<double> psi_avg10(std::string_view psi, std::string_view kind) {
  for (std::string_view line : lines_of(psi)) {
    const std::vector<std::string_view> fields = split_whitespace(line);
    if (fields.empty() || fields[0] != kind) continue;
    // For "some avg10=1.50 avg60=0.80" this stops at the second field and returns 1.5. A malformed
    // figure gives nothing, which the classification later counts as no stall.
    for (std::string_view field : fields) {
      if (!field.starts_with("avg10=")) continue;
      field.remove_prefix(6);
      double value = 0;  // from_chars ignores the locale, unlike strtod
      const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
      if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

// The smallest memory limit set on `cgroup` or one of its ancestors under `root`.
std::optional<std::uint64_t> cgroup_limit_along(const fs::path& root, fs::path cgroup, std::string_view file) {
  std::optional<std::uint64_t> limit;
  for (;;) {
    // relative_path drops the leading slash; joining an absolute path would discard `root`. For
    // "/a/b" the loop reads the file in a/b, then in a, then in `root` itself.
    if (auto text = read_file(root / cgroup.relative_path() / file)) {
      if (auto value = parse_u64(trim(*text)); value && *value > 0) limit = std::min(limit.value_or(*value), *value);
    }
    // The parent of "/" is "/" again, so without this exit the loop would never end. The test
    // comes after the read so that `root` is still looked at.
    if (!cgroup.has_relative_path()) break;
    cgroup = cgroup.parent_path();
  }
  return limit;
}

// The memory limit of this process's cgroup, v2 or v1 ("max" and v1's huge
// "unlimited" value never come below the physical memory, so they do not count).
std::optional<std::uint64_t> cgroup_memory_limit(const LinuxMemorySources& sources) {
  auto text = read_file(sources.self_cgroup);
  if (!text) return std::nullopt;
  std::optional<std::uint64_t> limit;
  // Keeps the smallest limit found so far, since several lines and hierarchies may each contribute
  // one.
  const auto take = [&](std::optional<std::uint64_t> found) {
    if (found) limit = std::min(limit.value_or(*found), *found);
  };
  // Each line reads "id:controllers:path". "0::/app" is the v2 form with no controllers, while
  // "5:cpu,memory:/app" is a v1 line. Only the first two colons split, so a path may contain
  // colons itself.
  for (std::string_view line : lines_of(*text)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const fs::path cgroup(std::string(line.substr(second + 1)));
    if (line.substr(0, first) == "0" && controllers.empty()) {
      take(cgroup_limit_along(sources.cgroup_root, cgroup, "memory.max"));
      // On hybrid systems the v2 tree is mounted below "unified". Both places are tried, and one
      // without the file adds no limit.
      take(cgroup_limit_along(sources.cgroup_root / "unified", cgroup, "memory.max"));
      continue;
    }
    for (std::string_view rest = controllers; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      // Compares whole names between commas, so a controller whose name merely contains "memory"
      // does not match.
      if (rest.substr(0, comma) == "memory")
        take(cgroup_limit_along(sources.cgroup_root / "memory", cgroup, "memory.limit_in_bytes"));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return limit;
}

// The lead-in has to stay first, because readers of the text recognise a refusal by it.
std::string refusal(std::string_view lead_in, std::string_view reason) {
  return fmt::format("{} {} {}", lead_in, reason, kMemoryAdvice);
}

// Used just for the two refusals that `allow_low_memory` lifts, which is why only this text offers
// to load the model anyway.
std::string startup_refusal(std::string_view reason) {
  return fmt::format("{} {} {} {}", kMemoryLeadInStartup, reason, kMemoryLoadAnyway, kMemoryAdvice);
}

}  // namespace

MemoryPressure classify_memory_pressure(std::uint64_t total_bytes, std::uint64_t available_bytes,
                                        std::optional<double> some_avg10, std::optional<double> full_avg10) {
  // Dividing before multiplying cannot overflow and loses less than 100 bytes of the total. With
  // 16 GiB the 3 % is about 491 MiB and wins; with 4 GiB it is about 123 MiB, so the 256 MiB floor
  // applies.
  const std::uint64_t critical_floor =
      std::max(kCriticalAvailableFloor, total_bytes / 100 * kCriticalAvailablePercent);
  // Critical is tested first because such a reading often meets the Warning conditions too.
  // Missing stall figures count as 0, leaving the decision to the available memory alone.
  if (available_bytes < critical_floor || full_avg10.value_or(0.0) >= kPressureStallPercent)
    return MemoryPressure::Critical;
  if (available_bytes < total_bytes / 100 * kWarningAvailablePercent ||
      some_avg10.value_or(0.0) >= kPressureStallPercent)
    return MemoryPressure::Warning;
  return MemoryPressure::Normal;
}

MemoryReading read_linux_memory(const LinuxMemorySources& sources) {
  MemoryReading reading;
  reading.total_bytes = sources.physical_memory ? sources.physical_memory() : sysconf_physical_memory();
  // A cgroup limit can only lower the total. An unknown total stays 0 even when a limit is set, so
  // the gate still refuses.
  if (reading.total_bytes > 0)
    if (auto limit = cgroup_memory_limit(sources); limit && *limit < reading.total_bytes) reading.total_bytes = *limit;

  auto meminfo = read_file(sources.meminfo);
  // Returning here leaves `pressure` empty, which the gate reports as unreadable and does not
  // mistake for Normal.
  if (!meminfo) return reading;
  const auto available = mem_available(*meminfo);
  if (!available) return reading;
  std::optional<double> some, full;
  if (auto psi = read_file(sources.psi)) {
    some = psi_avg10(*psi, "some");
    full = psi_avg10(*psi, "full");
  }
  reading.pressure = classify_memory_pressure(reading.total_bytes, *available, some, full);
  return reading;
}

MemoryProbe linux_memory_probe(LinuxMemorySources sources) {
  // The closure owns the sources, so the probe stays usable after the caller's copy is gone.
  return [sources = std::move(sources)] { return read_linux_memory(sources); };
}

MemoryProbe system_memory_probe() { return linux_memory_probe({}); }

std::expected<void, std::string> check_transcription_memory(const MemoryProbe& probe, const MemoryCheckRequest& request) {
  // An empty probe acts like a failed read and therefore refuses.
  const MemoryReading reading = probe ? probe() : MemoryReading{};
  if (!reading.pressure) return std::unexpected(refusal(kMemoryLeadInUnchecked, kMemoryPressureUnreadable));
  if (reading.total_bytes == 0) return std::unexpected(fmt::format("{} {}", kMemoryLeadInUnchecked, kMemoryAdvice));
  // Placed before the flags are looked at, so neither `skip_budget_checks` nor `allow_low_memory`
  // can get past critical pressure.
  if (*reading.pressure == MemoryPressure::Critical)
    return std::unexpected(refusal(kMemoryLeadInNotEnough, kMemoryPressureCritical));
  if (request.skip_budget_checks || request.allow_low_memory) return {};
  // A total equal to the budget passes: with a 2 GiB budget, exactly 2 GiB is enough and one byte
  // less is refused.
  if (reading.total_bytes < request.budget_bytes) return std::unexpected(startup_refusal(kMemoryReasonBudget));
  if (*reading.pressure == MemoryPressure::Warning) return std::unexpected(startup_refusal(kMemoryReasonElevated));
  return {};
}

// Searches anywhere in the text and not just at its start, since callers put their own prefix
// before the refusal.
bool is_memory_block_error(std::string_view text) {
  return text.find(kMemoryLeadInNotEnough) != std::string_view::npos ||
         text.find(kMemoryLeadInUnchecked) != std::string_view::npos ||
         text.find(kMemoryLeadInStartup) != std::string_view::npos;
}

void close_watchdog_stop(WatchdogStop& stop) {
  {
    // The flag changes under the mutex so the watchdog cannot find it false and then miss the
    // notification just before it falls asleep.
    std::lock_guard lock(stop.mutex);
    stop.closed = true;
  }
  stop.wake.notify_all();
}

void transcription_memory_watchdog(std::shared_ptr<WatchdogStop> stop, MemoryProbe probe,
                                   std::chrono::milliseconds period, std::shared_ptr<RefusalSlot> slot,
                                   onnx::RunOptions run_options) {
  for (;;) {
    {
      std::unique_lock lock(stop->mutex);
      // The predicate makes this return true only when the channel is closed, at once if that
      // happened before the wait began. A stray wake-up goes back to waiting, and false means the
      // period has passed.
      if (stop->wake.wait_for(lock, period, [&] { return stop->closed; })) return;
    }
    // The lock is already released here, so closing the channel never waits for a slow probe.
    auto allowed = check_transcription_memory(probe, {.skip_budget_checks = true});
    if (allowed) continue;
    // The text goes in first, so whoever sees the run fail also finds the reason.
    store_refusal(*slot, std::move(allowed.error()));
    // With empty run options the refusal is still stored, but no run is terminated.
    if (run_options)
      if (auto stopped = onnx::terminate_runs(*run_options); !stopped)
        log_warn(kLogTranscriptionMemory, "Could not terminate low-memory inference: {}", stopped.error().text);
    return;  // a watchdog refuses at most once
  }
}

std::expected<std::thread, std::string> start_watchdog_thread(std::function<void()> body) {
  // std::thread reports a failed start by throwing, which becomes an error value here. On success
  // the caller owns the thread and must join it, as destroying it while joinable ends the process.
  try {
    return std::thread([body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), kWatchdogThreadName);
      // An exception leaving a thread's function would terminate the whole process, so it has to
      // be caught inside the thread; the outer try only covers the start.
      try {
        body();
      } catch (...) {
        // A watchdog that fails only stops watching; the call goes on.
      }
    });
  } catch (const std::system_error& error) {
    return std::unexpected(os_error_text(error.code()));
  }
}

}  // namespace tovalmie
