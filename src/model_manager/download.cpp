/*
 * Fetches model files over HTTP into partial files, checks their digests and puts the results in
 * place under their final names. A download enters through `download_model_files`, which holds one
 * registry entry for the whole run and then either walks the file set or tries the archive
 * addresses in turn; both paths end in `download_url_to_file`. There `open_response` settles the
 * resume offset before the partial file is opened, because that offset decides between appending
 * and truncating. The cancel flag from the registry is handed down to the loops that wait for the
 * network, and failures travel back up as text.
 */
#include "model_manager/download.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "model_manager/extract.h"
#include "model_manager/sha256.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"
#include "util/os_error.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Result = std::expected<void, std::string>;

constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// The size of `path` when its status can be read, else 0.
std::uint64_t size_or_zero(const fs::path& path) {
  struct stat info{};
  // A missing file and an empty one both give 0, which callers take as a transfer from the first
  // byte.
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

// A failed delete before a restart does no harm: with `resume` at 0 the file is opened with
// O_TRUNC and emptied anyway.
void remove_ignoring_errors(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// `download_model_files` recognises a cancel by finding "cancelled" in the failure text, so
// `kDownloadCancelled` must keep that word.
std::unexpected<std::string> cancelled(std::string_view id) {
  log_info(kLogModelManager, "Download cancelled for model: {}", id);
  return std::unexpected(std::string(kDownloadCancelled));
}

// Keeps the running transfer together with its head, so the body is later read from the same
// `HttpGet` that delivered the head.
struct Response {
  HttpGet get;
  HttpHead head;
};

// Sends the GET and waits for the response head, looking at the cancel flag every 100 ms
// so that a silent server never holds a cancel back.
std::expected<Response, std::string> request_head(const ModelInfo& entry, std::string_view url, std::uint64_t range,
                                                  const std::atomic<bool>& cancel, const HttpLimits& limits) {
  auto get = HttpGet::start(url, range, limits);
  if (!get) return std::unexpected(std::move(get.error()));
  while (true) {
    if (cancel.load()) return cancelled(entry.id);
    HttpEvent event = get->next(kPollInterval);
    switch (event.kind) {
      // Idle means that the wait ran out without news; `continue` goes back to the cancel check.
      case HttpEventKind::Idle: continue;
      case HttpEventKind::Head: return Response{std::move(*get), std::move(event.head)};
      case HttpEventKind::Failed: return std::unexpected(std::move(event.error));
      case HttpEventKind::Body:
      case HttpEventKind::End: return std::unexpected("The server sent a body without a response head");
    }
  }
}

std::unexpected<std::string> http_status_failure(long status) {
  return std::unexpected(fmt::format("Download failed: HTTP {} {}", status, http_reason_phrase(status)));
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Steps up to an accepted response head: the 416 and Content-Range restarts.
std::expected<Response, std::string> open_response(const ModelInfo& entry, std::string_view url,
                                                   const fs::path& partial, std::uint64_t& resume,
                                                   const std::atomic<bool>& cancel, const HttpLimits& limits) {
  if (resume > 0) log_info(kLogModelManager, "Resuming download from {} bytes", resume);
  auto response = request_head(entry, url, resume, cancel, limits);
  if (!response) return response;
  // A 416 also comes when the partial file is already complete, say 1000 bytes of a 1000-byte
  // archive whose extraction failed earlier: nothing lies past byte 1000. With `resume` at 0 there
  // is nothing to drop, so a 416 falls through to the status failure below.
  if (response->head.status == 416 && resume > 0) {
    log_warn(kLogModelManager, "Server rejected resume at {} bytes; restarting model download", resume);
    remove_ignoring_errors(partial);
    // `resume` is the caller's variable; zeroing it makes `download_url_to_file` truncate the file
    // and count from 0.
    resume = 0;
    response = request_head(entry, url, 0, cancel, limits);
    if (!response) return response;
  }
  if (!is_success(response->head.status)) return http_status_failure(response->head.status);
  // With `resume` at 500 the range must begin "bytes 500-"; appending a body that starts elsewhere
  // would corrupt the file. After a 416 restart `resume` is 0 and this branch is skipped, so one
  // call sends at most two requests.
  if (response->head.status == 206 && resume > 0 &&
      !response->head.content_range.starts_with(fmt::format("bytes {}-", resume))) {
    log_warn(kLogModelManager, "Server returned an unexpected Content-Range ({}); restarting model download",
             response->head.content_range);
    remove_ignoring_errors(partial);
    resume = 0;
    response = request_head(entry, url, 0, cancel, limits);
    if (!response) return response;
    // This response came after the status check above, so it needs its own.
    if (!is_success(response->head.status)) return http_status_failure(response->head.status);
  }
  return response;
}

// Streams the body into `file`, calling `progress` at most every 100 ms.
Result receive_body(const ModelInfo& entry, HttpGet& get, const UniqueFd& file, std::uint64_t& downloaded,
                    std::uint64_t total, const std::atomic<bool>& cancel, const ProgressSink& progress) {
  // The clock starts with the body, so a transfer shorter than the interval reports nothing from
  // here; the caller sends the closing figure.
  auto last_progress = Clock::now();
  while (true) {
    // Every part is written straight to the descriptor, so nothing waits in a buffer
    // when the flag stops the loop.
    if (cancel.load()) return cancelled(entry.id);
    HttpEvent event = get.next(kPollInterval);
    switch (event.kind) {
      case HttpEventKind::Idle: continue;
      case HttpEventKind::Failed: return std::unexpected(std::move(event.error));
      case HttpEventKind::End: return {};
      case HttpEventKind::Head: return std::unexpected("The server sent a second response head");
      case HttpEventKind::Body: break;
    }
    // The count starts at the resume offset, so it measures the bytes of the whole file and not
    // just those of this transfer.
    downloaded += event.body.size();
    std::size_t written = 0;
    // Whatever reached the file before a write error stays there, and the next attempt takes its
    // offset from the file's size.
    if (const int error = write_all(file.fd, event.body, written); error != 0)
      return std::unexpected(os_error_text(error));
    const auto now = Clock::now();
    if (now - last_progress >= kProgressInterval) {
      if (progress) progress(downloaded, total);
      last_progress = now;
    }
  }
}

// Checks the finished partial file against the entry's digest; a mismatch deletes it.
Result verify_download(const ModelInfo& entry, const fs::path& partial) {
  if (!entry.sha256) return {};
  log_info(kLogModelManager, "Verifying SHA-256 checksum...");
  // Hashing the file on disk, not the arriving parts, also covers bytes that an earlier attempt
  // wrote before this one resumed.
  auto actual = file_sha256_hex(partial);
  if (!actual) return std::unexpected(std::move(actual.error()));
  if (*actual != *entry.sha256) {
    // If the bad bytes stayed, the next attempt would resume behind them and fail the check again.
    remove_ignoring_errors(partial);
    return std::unexpected(
        fmt::format("Checksum mismatch for model {}: expected {}, got {}", entry.id, *entry.sha256, *actual));
  }
  log_info(kLogModelManager, "Checksum verified for model {}", entry.id);
  return {};
}

Result make_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  // Folders that already exist are no error, so repeated calls succeed.
  if (ec) return std::unexpected(os_error_text(ec));
  return {};
}

// Keeps the registry entry for exactly as long as the download runs, whatever the outcome.
class Registration {
 public:
  // Construct this only after `register_download_if_free` returned a flag; otherwise the
  // destructor would remove the entry of another running download.
  Registration(DownloadRegistry& registry, std::string key) : registry_(registry), key_(std::move(key)) {}
  // A copy would unregister the key a second time, possibly after a new download had taken it.
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { unregister_download(registry_, key_); }

 private:
  DownloadRegistry& registry_;
  std::string key_;
};

}  // namespace

Result download_url_to_file(const ModelInfo& entry, std::string_view url, const fs::path& target,
                            const std::atomic<bool>& cancel, const ProgressSink& progress, const HttpLimits& limits) {
  const bool is_archive = url.size() > 6 && url.ends_with(".tar.gz");
  const fs::path partial = with_extension_appended(target, is_archive ? kArchivePartialExtension : "partial");
  std::uint64_t resume = size_or_zero(partial);

  auto response = open_response(entry, url, partial, resume, cancel, limits);
  if (!response) return std::unexpected(std::move(response.error()));

  const std::uint64_t length = response->head.content_length.value_or(0);
  std::uint64_t downloaded = 0;
  std::uint64_t total = length;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  // For a 206 the content length covers only the remaining part: with 400 bytes on disk and a
  // length of 600, counting starts at 400 and the total is 1000.
  if (response->head.status == 206 && resume > 0) {
    flags |= O_APPEND;
    downloaded = resume;
    total = resume + length;
  } else {
    // `resume` is still above 0 here only when the server answered the Range request with a
    // success other than 206, so the body is taken as the whole file.
    if (resume > 0) {
      log_info(kLogModelManager, "Server doesn't support resume, restarting download");
      remove_ignoring_errors(partial);
    }
    flags |= O_TRUNC;
  }
  UniqueFd file(::open(partial.c_str(), flags, 0666));
  if (file.fd < 0) return std::unexpected(last_os_error_text());

  if (auto body = receive_body(entry, response->get, file, downloaded, total, cancel, progress); !body) return body;
  // Closing now shows a late write-back failure, which some file systems report only here.
  if (const int error = file.close_now(); error != 0 && error != EINTR) return std::unexpected(os_error_text(error));
  // The interval in `receive_body` may have swallowed the last parts, so the final count is
  // reported once more.
  if (progress) progress(downloaded, total);

  if (auto verified = verify_download(entry, partial); !verified) return verified;
  // The extraction deletes the partial file itself on success, so there is nothing to rename.
  if (is_archive) return extract_model_archive(partial, target);
  std::error_code ec;
  fs::rename(partial, target, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  log_info(kLogModelManager, "Download complete: {}", target.string());
  return {};
}

Result download_model_file_set(const ModelInfo& entry, const fs::path& target, const std::atomic<bool>& cancel,
                               const ModelSources& sources, const ProgressSink& progress) {
  const auto report = [&](std::uint64_t downloaded, std::uint64_t total) {
    if (progress) progress(downloaded, total);
  };
  const fs::path staging = with_extension_appended(target, kStagingExtension);
  if (auto made = make_folders(staging); !made) return made;

  std::uint64_t total = 0;
  for (const auto& file : sources.file_set) total += file.size;
  std::uint64_t base = 0;
  for (const auto& file : sources.file_set) {
    // Files kept from an earlier attempt never reach the network loops, so the flag has to be
    // looked at here too.
    if (cancel.load()) return std::unexpected(std::string(kDownloadCancelled));
    const fs::path path = staging / file.name;
    std::error_code ec;
    if (fs::exists(path, ec)) {
      // A file that an earlier attempt finished: keep it when its digest is still right.
      auto good = verify_file_sha256(path, file.sha256);
      if (!good) return std::unexpected(std::move(good.error()));
      if (*good) {
        base += file.size;
        report(base, total);
        continue;
      }
      fs::remove(path, ec);
      if (ec) return std::unexpected(os_error_text(ec));
    }
    // The copy swaps in the digest of this one file and keeps the model's id for log and error
    // texts.
    ModelInfo file_entry = entry;
    file_entry.sha256 = file.sha256;
    // Turns one file's count into a figure for the set and ignores that file's own total. With
    // files of 10 and 30 bytes, 5 bytes into the second reports 15 of 40.
    const auto sink = [&](std::uint64_t downloaded, std::uint64_t) {
      report(base + downloaded, total);
    };
    auto fetched =
        download_url_to_file(file_entry, sources.file_set_base_url + "/" + file.name, path, cancel, sink, sources.limits);
    if (!fetched) return fetched;
    // Advancing by the listed size, not the received count, makes the last report equal `total`.
    base += file.size;
    report(base, total);
  }
  if (cancel.load()) return std::unexpected(std::string(kDownloadCancelled));
  std::error_code ec;
  fs::rename(staging, target, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return {};
}

Result download_model_files(DownloadRegistry& registry, std::string_view id, const ModelSources& sources,
                            const ProgressSink& progress) {
  const auto entry = find_model(id);
  const auto target = model_path(id);
  if (!entry || !target) return std::unexpected("Unknown model: " + std::string(id));
  std::error_code ec;
  // An existing folder counts as installed, and its content is not checked.
  if (fs::exists(*target, ec)) return {};
  // A model without an address fails before anything is written or asked.
  if (auto unavailable = download_unavailable(sources, entry->id)) return std::unexpected(std::move(*unavailable));

  const bool file_set = entry->id == kQualityModelId;
  // The file set needs no such step: creating its staging folder creates the parents as well.
  if (!file_set) {
    if (auto made = make_folders(target->parent_path()); !made) return made;
  }
  // One writer per partial file: a second request for a running download is refused.
  const CancelFlag flag = register_download_if_free(registry, entry->id);
  if (!flag) return std::unexpected(fmt::format("Model {} is already being downloaded", entry->id));
  const Registration registration(registry, entry->id);

  if (file_set) return download_model_file_set(*entry, *target, *flag, sources, progress);

  ModelInfo archive_entry = *entry;
  archive_entry.sha256 = sources.archive_sha256;
  std::string last_failure;
  for (std::size_t i = 0; i < sources.archive_urls.size(); ++i) {
    const std::string& url = sources.archive_urls[i];
    // The partial file's name comes from the target, so addresses with the same ending share it:
    // if the first stops after 400 bytes, the next one is asked to go on from 400.
    auto fetched = download_url_to_file(archive_entry, url, *target, *flag, progress, sources.limits);
    if (fetched) return {};
    last_failure = std::move(fetched.error());
    if (last_failure.find("cancelled") != std::string::npos) break;
    if (i + 1 < sources.archive_urls.size())
      log_warn(kLogModelManager, "Model download from {} failed ({}); trying fallback", url, last_failure);
  }
  // Only the failure of the last address tried is returned; earlier ones are just logged.
  return std::unexpected(std::move(last_failure));
}

}  // namespace tovalmie
