// The registry of running downloads, with one cancel flag per key, and the start-up
// removal of extraction folders that an earlier run left behind.
//
// A key is a model id (the retired speaker-asset download used "speaker-detection", which
// its cancel command still asks for). A download registers its key when it starts and
// removes it when it ends; it reads its flag without the registry's mutex, so a cancel
// request takes effect at the download's next look at the flag.
//
// Threads: every function may be called from any thread. Each registry operation takes the
// registry's own mutex for one map operation; callers hold no lock of theirs for it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tovalmie {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Created empty at start-up and kept for the life of the process. At most one entry per key.
struct DownloadRegistry {
  mutable std::mutex mutex;
  std::map<std::string, CancelFlag, std::less<>> downloads;
};

// True when `key` is registered.
bool download_in_progress(const DownloadRegistry& registry, std::string_view key);

// Stores a new flag (false) under `key`, replacing any entry there, and returns it.
CancelFlag register_download(DownloadRegistry& registry, std::string_view key);

// Like `register_download`, but only when `key` is free: returns no flag (nullptr) and
// changes nothing when a download of `key` is already registered. Check and insertion
// happen under one hold of the mutex, so two callers can never both get a flag.
CancelFlag register_download_if_free(DownloadRegistry& registry, std::string_view key);

// Sets the flag of `key` and returns true; false, changing nothing, when not registered.
bool request_download_cancel(const DownloadRegistry& registry, std::string_view key);

// Removes the entry of `key`, if any.
void unregister_download(DownloadRegistry& registry, std::string_view key);

// Start-up clean-up of the models folder: removes each real folder (a symbolic link is
// never followed) whose name is at least 11 bytes and ends in ".extracting", unless a
// download is registered under the name before ".extracting". Partial files and staging
// folders stay, so the next download resumes from them. Failures are ignored.
void remove_orphan_extraction_folders(const DownloadRegistry& registry);

}  // namespace tovalmie
