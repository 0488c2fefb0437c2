// The update check: asks the release endpoint which version is the newest, keeps the
// answer in update_check.json in the data folder and tells the page when a newer version
// than the running one exists. It downloads and installs nothing, and writes no log.
//
// The request: GET {base}/api/app-version?platform=linux&arch={build machine}, HTTPS
// only with verification, at most 10 redirects (HTTPS only), 10 s for the whole request,
// and a reply body of at most 64 KiB: a real reply is a few hundred bytes, and a longer
// one fails the check as soon as it passes the limit instead of filling memory.
// The base address is a build setting (cmake/modules.cmake); a build without one (a
// source build) asks nothing: every check fails at once with `kUpdateChecksNotSetUp`.
//
// update_check.json, the only state on disk:
//   - written only by a successful check, whole and atomically (temporary file, then
//     rename), mode 0600 in the owner-only data folder; a failed check leaves it as it was;
//   - pretty JSON, keys latest_version, description, last_checked in that order, null
//     for a missing value, no line feed at the end;
//   - read leniently: missing keys read as null, unknown keys are skipped, and a file
//     that cannot be read or parsed reads as all null (the check is then due).
//
// Due rule: a check is due when no successful check is on record, or when at least
// 259,200 s (72 h) have passed since it. A `last_checked` in the future counts as never
// checked, so a clock that was once set ahead cannot hold checks back until that date.
//
// Threads: everything may run on any thread and takes no lock of the caller's. The
// network functions block for up to 10 s; run them on a worker, never on the main
// thread. Two checks may run at once; the last one to write the cache wins.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "core/shell.h"
#include "app/update_status.h"
#include "util/time.h"

namespace tovalmie {

inline constexpr std::string_view kUpdateReleasePath = "/api/app-version";
inline constexpr std::string_view kUpdateReleasePlatform = "linux";
inline constexpr std::uint64_t kUpdateCheckDueSeconds = 259'200;  // 72 hours
inline constexpr std::chrono::seconds kUpdateCheckPeriod{3'600};
inline constexpr std::chrono::seconds kUpdateRequestTimeout{10};
inline constexpr std::size_t kUpdateReplyLimit = 64 * 1024;

inline constexpr std::string_view kUpdateInvalidVersion = "The release channel returned an invalid version";
inline constexpr std::string_view kUpdateChecksNotSetUp = "Update checks are not set up in this build";
inline constexpr std::string_view kUpdateCacheFileName = "update_check.json";

// A version "major.minor.patch"; compares part by part as numbers.
struct VersionNumber {
  std::array<std::uint64_t, 3> parts{};
  auto operator<=>(const VersionNumber&) const = default;
};

// Exactly three dot-separated runs of ASCII digits, each fitting 64 bits ("01.002.3"
// equals 1.2.3); anything else (blanks, "v1.2.3", "1.2", "1.2.3-beta") is none.
std::optional<VersionNumber> parse_version(std::string_view text);

// The endpoint's reply.
struct ApiVersionResponse {
  std::string version;
  std::optional<std::string> description;

  bool operator==(const ApiVersionResponse&) const = default;
};

// Strict: an object with a string `version` and an optional string-or-null
// `description` (other keys skipped, none repeated), or an array of the two. The error
// is the JSON reader's message with its position.
std::expected<ApiVersionResponse, std::string> parse_api_version_response(std::string_view body);

// The content of update_check.json.
struct UpdateCache {
  std::optional<std::string> latest_version;
  std::optional<std::string> description;
  std::optional<std::uint64_t> last_checked;  // Unix seconds of the last successful check

  bool operator==(const UpdateCache&) const = default;
};

// The file's text (see above).
std::string update_cache_text(const UpdateCache& cache);

// The lenient reading of a file's text; never fails.
UpdateCache update_cache_from_text(std::string_view text);

// update_check.json in the data folder (`app_data_dir`); only computes it.
std::filesystem::path update_cache_path();

// The cache on disk, or all null when it cannot be read or parsed.
UpdateCache load_update_cache();

// The build's release endpoint base address (HTTPS, no trailing slash); empty when the
// build has none.
std::string_view release_base_url();

// Where the check asks and what time it is. The defaults are the build's endpoint and
// the system clock; tests point them elsewhere.
struct UpdateCheckConfig {
  std::string base_url{release_base_url()};  // empty: no endpoint, no request
  Clock clock{};
};

// The build's machine name as the endpoint's `arch` ("x86_64").
std::string_view release_arch();

// `base_url` followed by the release path and query.
std::string update_request_url(std::string_view base_url);

// Whether a check is due for `cache` at `now_seconds` (Unix seconds).
bool is_update_check_due(const UpdateCache& cache, std::uint64_t now_seconds);

// The due rule applied to the cache on disk at the config's clock.
bool update_check_due(const UpdateCheckConfig& config = {});

// One complete check: request, strict reply reading, version check, then the cache
// written (failures to write it ignored). Errors:
//   "Update checks are not set up in this build"   no endpoint: nothing was sent
//   "Could not start the update check: {}"   the request could not be set up
//   "Could not check for updates: {}"        no answer, time-out, TLS, status 400-599
//   "Invalid update response: {}"            body unreadable, over 64 KiB or not the reply's form
//   "The release channel returned an invalid version"
std::expected<UpdateStatus, std::string> check_for_update(const UpdateCheckConfig& config = {});

// The status from the cache alone; never fails, never touches the network.
UpdateStatus read_update_status();

// "get_update_status": the compact JSON of `read_update_status`.
std::string get_update_status();

// "force_check_update": a check whether due or not, replied as compact JSON or the
// failure text. Sends no event; a success restarts the 72-hour interval.
std::expected<std::string, std::string> force_check_update(const UpdateCheckConfig& config = {});

// The body of the start-up task and of each hourly pass: when a check is due, runs it
// and sends "update-available" when it finds a newer version. Failures are dropped.
void run_due_update_check(const Shell& shell, const UpdateCheckConfig& config = {});

// The start-up task: one `run_due_update_check`.
void startup_update_check(const Shell& shell, const UpdateCheckConfig& config = {});

// The hourly task: `wait(kUpdateCheckPeriod)` then `run_due_update_check`, for as long
// as `wait` returns true, so the first hourly check comes an hour after start-up.
using UpdateWait = std::function<bool(std::chrono::seconds)>;
void periodic_update_check(const Shell& shell, const UpdateWait& wait, const UpdateCheckConfig& config = {});

// The two tasks running on the runtime's task pool: the start-up pass and the hourly
// loop, which runs until `stop_update_tasks` (never called while the program runs, only
// before the runtime shuts down, so that shutdown need not wait out the hour).
struct UpdateTasksState;
struct UpdateTasks {
  std::shared_ptr<UpdateTasksState> state;
};

// Called once by the set-up; returns at once.
UpdateTasks start_update_tasks(const Runtime& runtime, const Shell& shell, const UpdateCheckConfig& config = {});

// Ends the hourly wait at once; a check already under way finishes first (at most the
// request's 10 s). Any thread.
void stop_update_tasks(const UpdateTasks& tasks);

}  // namespace tovalmie
