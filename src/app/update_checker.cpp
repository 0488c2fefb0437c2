#include "app/update_checker.h"

#include <charconv>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/http.h"
#include "util/paths.h"
#include "util/version.h"

namespace tovalmie {

namespace {

// How long one look at the transfer may wait; the request's own time-out ends it.
constexpr auto kUpdateEventWait = std::chrono::milliseconds(1'000);

constexpr JsonField kResponseFields[] = {{"version", JsonPresence::Required},
                                         {"description", JsonPresence::Optional}};
// Every key may be missing from the cache and then reads as none.
constexpr JsonField kCacheFields[] = {{"latest_version", JsonPresence::Optional},
                                      {"description", JsonPresence::Optional},
                                      {"last_checked", JsonPresence::Optional}};

// Whole seconds; 0 for a clock before 1970.
std::uint64_t unix_seconds(const Clock& clock) { return unix_millis(clock.utc()) / 1000; }

// The running version is the build's; a build whose version is not three numbers never
// sees an update.
bool is_newer_than_running(const VersionNumber& version) {
  const auto running = parse_version(kAppVersion);
  return running && version > *running;
}

// The GET with the update check's limits; the body of any status below 400. Each
// failure is worded for the step it happened in.
std::expected<std::string, std::string> fetch_release_reply(const std::string& url) {
  // The total limit covers connecting, the head and the body; the shorter connect and
  // read limits of downloads never come first.
  HttpLimits limits;
  limits.connect_timeout = kUpdateRequestTimeout;
  limits.total_timeout = kUpdateRequestTimeout;
  auto get = HttpGet::start(url, 0, limits);
  if (!get) return std::unexpected(fmt::format("Could not start the update check: {}", get.error()));

  HttpEvent event;
  do event = get->next(kUpdateEventWait);
  while (event.kind == HttpEventKind::Idle);
  if (event.kind == HttpEventKind::Failed)
    return std::unexpected(fmt::format("Could not check for updates: {}", event.error));
  if (event.kind != HttpEventKind::Head)
    return std::unexpected("Could not check for updates: The server sent no response head");
  const long status = event.head.status;
  if (status >= 400 && status <= 599)
    return std::unexpected(
        fmt::format("Could not check for updates: HTTP {} {} from {}", status, http_reason_phrase(status), url));

  // Any other status goes on: the body decides. A failure from here on is the body's.
  const auto too_long = [] {
    return std::unexpected(fmt::format("Invalid update response: The reply is longer than {} bytes", kUpdateReplyLimit));
  };
  if (event.head.content_length && *event.head.content_length > kUpdateReplyLimit) return too_long();
  std::string body;
  while (true) {
    event = get->next(kUpdateEventWait);
    switch (event.kind) {
      case HttpEventKind::Idle: continue;
      case HttpEventKind::Body:
        // Counted as it arrives, so a reply without a stated length is cut off too.
        if (event.body.size() > kUpdateReplyLimit - body.size()) return too_long();
        body += event.body;
        continue;
      case HttpEventKind::End: return body;
      case HttpEventKind::Failed:
        return std::unexpected(fmt::format("Invalid update response: {}", event.error));
      case HttpEventKind::Head:
        return std::unexpected("Invalid update response: The server sent a second response head");
    }
  }
}

// Failures are ignored: the check has succeeded whether or not its answer is kept.
void store_update_cache(const UpdateCache& cache) {
  const auto path = update_cache_path();
  if (!ensure_private_dir(path.parent_path())) return;
  (void)write_file_atomic(path, update_cache_text(cache));
}

}  // namespace

std::optional<VersionNumber> parse_version(std::string_view text) {
  VersionNumber version;
  std::size_t index = 0;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // from_chars alone would take a sign or stop at the first non-digit.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), version.parts[index]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;  // beyond 64 bits
    ++index;
    if (dot == std::string_view::npos) break;
    if (index == version.parts.size()) return std::nullopt;
    text.remove_prefix(dot + 1);
  }
  if (index != version.parts.size()) return std::nullopt;
  return version;
}

std::expected<ApiVersionResponse, std::string> parse_api_version_response(std::string_view body) {
  auto node = parse_json_node(body);
  if (!node) return std::unexpected(error_text(node.error()));
  ApiVersionResponse response;
  auto read = read_struct(*node, "ApiVersionResponse", kResponseFields, [&](std::size_t i, const JsonNode& value) {
    return i == 0 ? read_into(value, response.version) : read_into(value, response.description);
  });
  if (!read) return std::unexpected(error_text(read.error()));
  return response;
}

std::string update_cache_text(const UpdateCache& cache) {
  JsonWriter writer(JsonLayout::Pretty);
  writer.begin_object()
      .field("latest_version", cache.latest_version)
      .field("description", cache.description)
      .field("last_checked", cache.last_checked)
      .end_object();
  return writer.take();
}

UpdateCache update_cache_from_text(std::string_view text) {
  auto node = parse_json_node(text);
  if (!node) return {};
  UpdateCache cache;
  auto read = read_struct(*node, "UpdateCache", kCacheFields, [&](std::size_t i, const JsonNode& value) {
    switch (i) {
      case 0: return read_into(value, cache.latest_version);
      case 1: return read_into(value, cache.description);
      default: return read_into(value, cache.last_checked);
    }
  });
  if (!read) return {};
  return cache;
}

std::filesystem::path update_cache_path() { return app_data_dir() / kUpdateCacheFileName; }

UpdateCache load_update_cache() {
  const auto text = read_file(update_cache_path());
  if (!text) return {};
  return update_cache_from_text(*text);
}

std::string_view release_base_url() { return TOVALMIE_RELEASE_BASE_URL; }

std::string_view release_arch() { return TOVALMIE_RELEASE_ARCH; }

std::string update_request_url(std::string_view base_url) {
  return fmt::format("{}{}?platform={}&arch={}", base_url, kUpdateReleasePath, kUpdateReleasePlatform,
                     release_arch());
}

bool is_update_check_due(const UpdateCache& cache, std::uint64_t now_seconds) {
  // A time ahead of the clock cannot be trusted, so it does not postpone the check.
  if (!cache.last_checked || *cache.last_checked > now_seconds) return true;
  return now_seconds - *cache.last_checked >= kUpdateCheckDueSeconds;
}

bool update_check_due(const UpdateCheckConfig& config) {
  return is_update_check_due(load_update_cache(), unix_seconds(config.clock));
}

std::expected<UpdateStatus, std::string> check_for_update(const UpdateCheckConfig& config) {
  if (config.base_url.empty()) return std::unexpected(std::string(kUpdateChecksNotSetUp));
  auto body = fetch_release_reply(update_request_url(config.base_url));
  if (!body) return std::unexpected(std::move(body.error()));
  auto response = parse_api_version_response(*body);
  if (!response) return std::unexpected(fmt::format("Invalid update response: {}", response.error()));
  const auto version = parse_version(response->version);
  if (!version) return std::unexpected(std::string(kUpdateInvalidVersion));

  // Only a valid answer reaches the cache; the version is kept as received ("01.2.3").
  store_update_cache(UpdateCache{.latest_version = response->version,
                                 .description = response->description,
                                 .last_checked = unix_seconds(config.clock)});
  return UpdateStatus{.update_available = is_newer_than_running(*version),
                      .latest_version = response->version,
                      .description = response->description.value_or(""),
                      .current_version = kAppVersion,
                      .managed_by_store = false};
}

UpdateStatus read_update_status() {
  const UpdateCache cache = load_update_cache();
  UpdateStatus status{.latest_version = cache.latest_version.value_or(kAppVersion),
                      .description = cache.description.value_or(""),
                      .current_version = kAppVersion,
                      .managed_by_store = false};
  if (cache.latest_version) {
    const auto cached = parse_version(*cache.latest_version);
    status.update_available = cached && is_newer_than_running(*cached);
  }
  return status;
}

std::string get_update_status() { return serialize_update_status(read_update_status()); }

std::expected<std::string, std::string> force_check_update(const UpdateCheckConfig& config) {
  auto status = check_for_update(config);
  if (!status) return std::unexpected(std::move(status.error()));
  return serialize_update_status(*status);
}

void run_due_update_check(const Shell& shell, const UpdateCheckConfig& config) {
  if (!update_check_due(config)) return;
  const auto status = check_for_update(config);
  if (!status || !status->update_available) return;
  // Without a main window the event goes nowhere; the cache is written either way.
  (void)emit_update_available(shell, *status);
}

void startup_update_check(const Shell& shell, const UpdateCheckConfig& config) { run_due_update_check(shell, config); }

void periodic_update_check(const Shell& shell, const UpdateWait& wait, const UpdateCheckConfig& config) {
  while (wait(kUpdateCheckPeriod)) run_due_update_check(shell, config);
}

struct UpdateTasksState {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;

  // The hourly task's wait: the whole period unless stopped; false once stopped.
  bool wait(std::chrono::seconds period) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, period, [this] { return stopped; });
  }
};

UpdateTasks start_update_tasks(const Runtime& runtime, const Shell& shell, const UpdateCheckConfig& config) {
  UpdateTasks tasks{std::make_shared<UpdateTasksState>()};
  spawn_task(runtime, [shell, config] { startup_update_check(shell, config); });
  spawn_task(runtime, [shell, config, state = tasks.state] {
    periodic_update_check(shell, [&state](std::chrono::seconds period) { return state->wait(period); }, config);
  });
  return tasks;
}

void stop_update_tasks(const UpdateTasks& tasks) {
  if (!tasks.state) return;
  {
    std::lock_guard lock(tasks.state->mutex);
    tasks.state->stopped = true;
  }
  tasks.state->wake.notify_all();
}

}  // namespace tovalmie
