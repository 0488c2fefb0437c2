// A HOME for the program a benchmark starts: its data folder, a private runtime folder
// and an update check made just now, so that nothing outside is asked.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>

#include "app/update_checker.h"
#include "util/fs.h"
#include "util/version.h"

namespace tovalmie {

// Under `dir`: "home/.local/share/tovalmie" (returned) and "run".
inline std::filesystem::path prepare_program_home(const std::filesystem::path& dir) {
  const std::filesystem::path data = dir / "home/.local/share/tovalmie";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  (void)write_file(data / std::string(kUpdateCacheFileName),
                   update_cache_text(UpdateCache{.latest_version = std::string(kAppVersion),
                                                 .description = std::nullopt,
                                                 .last_checked = static_cast<std::uint64_t>(std::time(nullptr))}));
  return data;
}

}  // namespace tovalmie
