/*
 * Tracks running downloads as a map from model key to a shared cancel flag, and clears extraction
 * folders that no running download owns. The downloading thread holds the flag while other threads
 * set it through the map, whose accesses all happen under the registry's mutex.
 */
#include "model_manager/registry.h"

#include <filesystem>
#include <system_error>

#include "model_manager/catalog.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"

namespace tovalmie {

namespace fs = std::filesystem;

bool download_in_progress(const DownloadRegistry& registry, std::string_view key) {
  std::lock_guard lock(registry.mutex);
  return registry.downloads.contains(key);
}

// Replaces a flag already stored under `key`; its holder keeps a valid flag, but later cancel
// requests reach only the new one.
CancelFlag register_download(DownloadRegistry& registry, std::string_view key) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(registry.mutex);
  registry.downloads.insert_or_assign(std::string(key), flag);
  return flag;
}

CancelFlag register_download_if_free(DownloadRegistry& registry, std::string_view key) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(registry.mutex);
  // When the key is taken, the stored flag stays untouched and the caller gets null.
  if (!registry.downloads.try_emplace(std::string(key), flag).second) return nullptr;
  return flag;
}

bool request_download_cancel(const DownloadRegistry& registry, std::string_view key) {
  std::lock_guard lock(registry.mutex);
  const auto found = registry.downloads.find(key);
  if (found == registry.downloads.end()) return false;
  // This only asks: the entry stays until the download notices the flag and unregisters.
  found->second->store(true);
  return true;
}

void unregister_download(DownloadRegistry& registry, std::string_view key) {
  std::lock_guard lock(registry.mutex);
  if (const auto found = registry.downloads.find(key); found != registry.downloads.end())
    registry.downloads.erase(found);
}

void remove_orphan_extraction_folders(const DownloadRegistry& registry) {
  const std::string suffix = "." + std::string(kExtractingExtension);
  std::error_code ec;
  fs::directory_iterator it(models_dir(), ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = to_utf8_lossy(it->path().filename().native());
    // The extra character demands a model name before the suffix, so the key cut out below is
    // never empty.
    if (name.size() < suffix.size() + 1 || !name.ends_with(suffix)) continue;
    // Only a real folder: a link named like one is left alone, so the clean-up can never
    // reach outside the models folder.
    std::error_code type_ec;
    if (!fs::is_directory(it->symlink_status(type_ec)) || type_ec) continue;
    // Takes the mutex itself, so this function must not be called with it held.
    if (download_in_progress(registry, std::string_view(name).substr(0, name.size() - suffix.size()))) continue;
    log_info(kLogModelManager, "Cleaning up orphaned extraction dir: {}", name);
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace tovalmie
