// Downloading and installing the speech models.
//
// The Medium model is one archive, tried at a primary and then a fallback address; the
// High-quality model is five files fetched one by one from a single address each. Every
// fetch goes through `download_url_to_file`.
//
// Invariants on disk (F is the model folder, see catalog.h for the names):
//   - bytes arrive only in a ".partial" file: F.tar.gz.partial for the archive, NAME.partial
//     inside F.downloading for a file of the set. It survives cancellation, network, write
//     and extraction failures, so the next attempt resumes from it with a Range request;
//     a checksum mismatch deletes it.
//   - a fetched file is verified against its SHA-256 before it is moved or unpacked;
//   - F appears only through one final rename (of the unpacked folder or of F.downloading),
//     complete; F.downloading keeps verified files of an earlier attempt, which are checked
//     again and kept.
//
// Transfer states (`download_url_to_file`): request (with Range when a partial file
// exists) -> head: 416 restarts once without Range, 206 with a wrong Content-Range
// restarts once without Range, 200 truncates, a right 206 appends, any other status fails
// -> body (cancel flag looked at before every part and at least every 100 ms) -> verify
// -> install (rename, or extract for an archive).
//
// Threads: the download functions block for the whole transfer and run on a worker
// thread, never on the main thread; they take only the registry's own mutex. Downloads of
// different models may run at once. Progress goes to the caller's sink, which must not
// wait for the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model_manager/catalog.h"
#include "model_manager/registry.h"
#include "util/http.h"

namespace tovalmie {

inline constexpr std::string_view kDownloadCancelled = "Download cancelled";
// The model's name goes in; the page recognises the sentence by its start.
inline constexpr std::string_view kDownloadNotSetUp =
    "This build cannot download {}: no download address was set when it was built";

// Where the models come from. `default_model_sources` gives the build's settings (HTTPS
// hosts) with the catalogue's digests; tests replace addresses and digests.
struct ModelSources {
  std::vector<std::string> archive_urls;  // the Medium archive, in the order tried
  std::string archive_sha256;             // its expected digest
  std::string file_set_base_url;          // a file of the set is at base + "/" + name
  std::vector<ModelFile> file_set;        // the High-quality files, in download order
  HttpLimits limits;
};

// The hosts the addresses are made from; an empty host gives no address.
struct ModelHosts {
  std::string_view archive;         // the Medium archive, primary
  std::string_view archive_mirror;  // the Medium archive, fallback
  std::string_view hub;             // the High-quality files
  std::string_view hub_owner;
};

ModelSources model_sources_from_hosts(const ModelHosts& hosts);

// The build's hosts (a source build has no archive hosts).
ModelSources default_model_sources();

// Why catalogue model `id` cannot be downloaded from `sources` ("This build cannot
// download …"), or none when it has an address.
std::optional<std::string> download_unavailable(const ModelSources& sources, std::string_view id);

// Receives (downloaded, total) of one transfer; total is 0 when the server did not say.
using ProgressSink = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// One transfer from one address into `target`, with resume, verification against
// `entry.sha256` (none: no check) and installation: an address ending in ".tar.gz" is
// unpacked as the model folder `target`, anything else is renamed to `target`. `progress`
// is called at most every 100 ms while the body arrives and once after it.
// Errors: "Download cancelled", "Download failed: HTTP {code} {reason}",
// "Checksum mismatch for model {id}: expected {}, got {}", the OS error text, the HTTP
// client's or the archive reader's text.
std::expected<void, std::string> download_url_to_file(const ModelInfo& entry, std::string_view url,
                                                      const std::filesystem::path& target,
                                                      const std::atomic<bool>& cancel, const ProgressSink& progress,
                                                      const HttpLimits& limits = {});

// The High-quality model: fetches the files of `sources.file_set` into the staging folder
// beside `target`, keeps files already there whose digest is right, and renames the
// staging folder to `target` when all are present. `progress` gets one figure over all
// files.
std::expected<void, std::string> download_model_file_set(const ModelInfo& entry, const std::filesystem::path& target,
                                                         const std::atomic<bool>& cancel, const ModelSources& sources,
                                                         const ProgressSink& progress);

// The whole download of catalogue model `id`: nothing to do when its folder exists;
// otherwise registers the download (refused while one of the same id runs), fetches and
// installs it, and unregisters it whatever the outcome. `progress` gets the model's
// figures (over all files of the set).
std::expected<void, std::string> download_model_files(DownloadRegistry& registry, std::string_view id,
                                                      const ModelSources& sources, const ProgressSink& progress);

}  // namespace tovalmie
