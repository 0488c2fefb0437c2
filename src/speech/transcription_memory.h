// The memory gate and the memory watchdog of transcription.
//
// `check_transcription_memory` decides from the memory pressure and the size of the
// physical memory whether a model may be loaded or a transcription may go on, and
// refuses with a text written for the user. The watchdog runs the gate every 200 ms
// during one Parakeet call on a thread of its own; on a refusal it stores the text in
// the call's `RefusalSlot` and terminates the call's run options, once.
//
// On Linux the figures come from:
//   total memory  sysconf(_SC_PHYS_PAGES) x sysconf(_SC_PAGE_SIZE), lowered to the memory
//                 limit of the process's cgroup (v2 "memory.max", v1
//                 "memory.limit_in_bytes", the smallest along the path) when one is set
//   pressure      "MemAvailable" of /proc/meminfo and the "avg10" figures of
//                 /proc/pressure/memory (PSI):
//                   Critical  MemAvailable < max(256 MiB, 3 % of total) or full avg10 >= 20
//                   Warning   MemAvailable < 10 % of total or some avg10 >= 20
//                   Normal    otherwise
//                 An unreadable /proc/meminfo (or one without MemAvailable) is a failed
//                 read; a missing or unreadable PSI file only leaves PSI out.
//
// The page and meeting processing recognise a refusal by its first sentence, so the
// three lead-ins below must never change.
//
// Threads: the gate may run on any thread and keeps no state. A `MemoryProbe` is used
// by one thread at a time (the holder makes one per call, checks with it, then hands
// it to the watchdog).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "onnx/runtime.h"
#include "speech/parakeet.h"

namespace tovalmie {

inline constexpr std::string_view kMemoryLeadInUnchecked = "Could not check available RAM for transcription.";
inline constexpr std::string_view kMemoryLeadInNotEnough = "Not enough available RAM for transcription.";
inline constexpr std::string_view kMemoryLeadInStartup = "Startup memory check blocked transcription.";
inline constexpr std::string_view kMemoryAdvice =
    "Your audio and existing transcript are saved. Close other apps or choose Medium quality in Settings, then click "
    "Retranscribe. Transcription will not restart automatically.";
inline constexpr std::string_view kMemoryReasonBudget =
    "This computer has less physical RAM than the model's recommended working budget.";
inline constexpr std::string_view kMemoryReasonElevated = "The system reports elevated memory pressure.";
inline constexpr std::string_view kMemoryPressureUnreadable = "Could not read the system's memory pressure.";
inline constexpr std::string_view kMemoryPressureCritical = "The system reports critical memory pressure.";
inline constexpr std::string_view kMemoryLoadAnyway =
    "You can choose Load model anyway for this attempt; critical-memory protection stays on.";

inline constexpr std::uint64_t kCriticalAvailableFloor = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kCriticalAvailablePercent = 3;
inline constexpr std::uint64_t kWarningAvailablePercent = 10;
inline constexpr double kPressureStallPercent = 20.0;  // PSI avg10 at or above this counts

inline constexpr std::chrono::milliseconds kWatchdogPeriod{200};
// "transcription-memory" cut to the 15 bytes Linux keeps of a thread name.
inline constexpr const char* kWatchdogThreadName = "transcription-m";

enum class MemoryPressure { Normal = 1, Warning = 2, Critical = 4 };

struct MemoryCheckRequest {
  bool skip_budget_checks = false;  // only an unreadable pressure, unknown size or critical pressure refuse
  bool allow_low_memory = false;    // "Load model anyway": lifts the budget and elevated-pressure refusals
  std::uint64_t budget_bytes = 0;   // memory the model needs; read only when neither flag is set
};

// One fresh look at the memory.
struct MemoryReading {
  std::uint64_t total_bytes = 0;          // 0 when unknown
  std::optional<MemoryPressure> pressure;  // empty when it could not be read
};

// Refreshes and reads the figures on each call.
using MemoryProbe = std::function<MemoryReading()>;

// Where the Linux probe reads; tests point it at fixture files.
struct LinuxMemorySources {
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path psi = "/proc/pressure/memory";
  std::filesystem::path self_cgroup = "/proc/self/cgroup";
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
  std::function<std::uint64_t()> physical_memory;  // empty: sysconf
};

MemoryReading read_linux_memory(const LinuxMemorySources& sources);
MemoryProbe linux_memory_probe(LinuxMemorySources sources);
// The probe on this system's own files.
MemoryProbe system_memory_probe();

// The pressure level for the figures above; `some_avg10`/`full_avg10` are empty
// without PSI.
MemoryPressure classify_memory_pressure(std::uint64_t total_bytes, std::uint64_t available_bytes,
                                        std::optional<double> some_avg10, std::optional<double> full_avg10);

// Allowed, or the refusal text.
std::expected<void, std::string> check_transcription_memory(const MemoryProbe& probe, const MemoryCheckRequest& request);

// True when `text` contains any of the three lead-ins.
bool is_memory_block_error(std::string_view text);

// The stop channel of one watchdog: closing it wakes the watchdog, which then ends.
struct WatchdogStop {
  std::mutex mutex;
  std::condition_variable wake;
  bool closed = false;
};
void close_watchdog_stop(WatchdogStop& stop);

// The watchdog's body: waits up to `period` for the channel to close; on each timeout
// runs the gate with `skip_budget_checks`; on a refusal stores it in `slot`, terminates
// `run_options` (a failure there is only logged) and ends.
void transcription_memory_watchdog(std::shared_ptr<WatchdogStop> stop, MemoryProbe probe,
                                   std::chrono::milliseconds period, std::shared_ptr<RefusalSlot> slot,
                                   onnx::RunOptions run_options);

// Starts a thread running `body` and names it `kWatchdogThreadName`; the error is the
// system's text when no thread could be started.
using ThreadStarter = std::function<std::expected<std::thread, std::string>(std::function<void()> body)>;
std::expected<std::thread, std::string> start_watchdog_thread(std::function<void()> body);

}  // namespace tovalmie
