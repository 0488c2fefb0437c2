#include "model_manager/extract.h"

#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "model_manager/catalog.h"
#include "util/log.h"
#include "util/os_error.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

struct ReadFree {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteFree {
  void operator()(archive* handle) const { archive_write_free(handle); }
};

using Result = std::expected<void, std::string>;

std::string archive_error(archive* handle) {
  const char* text = archive_error_string(handle);
  return text != nullptr ? std::string(text) : std::string("Unknown archive error");
}

// A path that stays below the folder it is unpacked into: relative, no ".." component.
bool is_safe_entry_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (path.substr(start, end - start) == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Regular files and folders only; a hard link is a regular-file entry naming another path.
bool is_plain_entry(archive_entry* entry) {
  const auto type = archive_entry_filetype(entry);
  if (archive_entry_hardlink(entry) != nullptr) return false;
  return type == AE_IFREG || type == AE_IFDIR;
}

// Writes every entry of `archive_path` below `root`, which must hold no symbolic link in
// its own path (libarchive refuses to write through one).
Result unpack_entries(const fs::path& archive_path, const fs::path& root, std::uint64_t limit) {
  std::unique_ptr<archive, ReadFree> reader(archive_read_new());
  std::unique_ptr<archive, WriteFree> disk(archive_write_disk_new());
  if (!reader || !disk) return std::unexpected(os_error_text(ENOMEM));
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // No owner, permission, ACL, xattr or flag restoring: only the secure checks.
  archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return std::unexpected(archive_error(reader.get()));

  const auto too_big = [&] {
    return std::unexpected(fmt::format("Archive {} unpacks to more than {} bytes; refusing to extract it",
                                       archive_path.string(), limit));
  };
  std::uint64_t unpacked = 0;
  while (true) {
    archive_entry* entry = nullptr;
    const int header = archive_read_next_header(reader.get(), &entry);
    if (header == ARCHIVE_EOF) break;
    if (header < ARCHIVE_WARN) return std::unexpected(archive_error(reader.get()));

    const char* raw_path = archive_entry_pathname(entry);
    const std::string path = raw_path != nullptr ? raw_path : "";
    if (!is_safe_entry_path(path) || !is_plain_entry(entry)) return std::unexpected(std::string(kUnsafeTarEntry) + path);
    const bool is_file = archive_entry_filetype(entry) == AE_IFREG;
    const auto declared = archive_entry_size(entry);
    if (is_file && declared > 0 && static_cast<std::uint64_t>(declared) > limit - unpacked) return too_big();

    archive_entry_set_pathname(entry, (root / path).c_str());
    archive_entry_set_perm(entry, is_file ? 0644 : 0755);
    if (archive_write_header(disk.get(), entry) < ARCHIVE_WARN) return std::unexpected(archive_error(disk.get()));
    if (is_file) {
      while (true) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read < ARCHIVE_WARN) return std::unexpected(archive_error(reader.get()));
        // The declared size can lie; count what really comes out.
        if (size > limit - unpacked) return too_big();
        unpacked += size;
        if (archive_write_data_block(disk.get(), block, size, offset) < ARCHIVE_WARN)
          return std::unexpected(archive_error(disk.get()));
      }
    }
    if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN) return std::unexpected(archive_error(disk.get()));
  }
  if (archive_write_close(disk.get()) < ARCHIVE_WARN) return std::unexpected(archive_error(disk.get()));
  return {};
}

// The top-level entries of `folder` that are folders by their own type (links are not
// followed; entries that cannot be typed are skipped).
std::expected<std::vector<fs::path>, std::string> top_level_folders(const fs::path& folder) {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (!type_ec && fs::is_directory(status)) folders.push_back(it->path());
  }
  if (ec) return std::unexpected(os_error_text(ec));
  return folders;
}

// Removes `path` with everything below it when it exists; a link is removed, not followed.
Result remove_tree(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(os_error_text(ec));
  if (!fs::exists(status)) return {};
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return {};
}

Result rename_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return {};
}

}  // namespace

std::uint64_t max_unpacked_size(std::uint64_t archive_size) { return archive_size * 16 + (1u << 20); }

std::expected<void, std::string> extract_model_archive(const fs::path& archive_path, const fs::path& target) {
  const fs::path temp = with_extension_appended(target, kExtractingExtension);
  if (auto removed = remove_tree(temp); !removed) return removed;
  std::error_code ec;
  fs::create_directories(temp, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  log_info(kLogModelManager, "Extracting archive to temp dir: {}", temp.string());

  // The user's own links in the models folder's path would trip libarchive's link check.
  const fs::path root = fs::canonical(temp, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  const auto archive_size = fs::file_size(archive_path, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  if (auto unpacked = unpack_entries(archive_path, root, max_unpacked_size(archive_size)); !unpacked) return unpacked;

  auto folders = top_level_folders(temp);
  if (!folders) return std::unexpected(folders.error());
  if (auto removed = remove_tree(target); !removed) return removed;
  if (folders->size() == 1) {
    if (auto renamed = rename_path(folders->front(), target); !renamed) return renamed;
    std::error_code ignored;
    fs::remove_all(temp, ignored);  // files that lay beside the one folder
  } else {
    if (auto renamed = rename_path(temp, target); !renamed) return renamed;
  }
  std::error_code ignored;
  fs::remove(archive_path, ignored);
  log_info(kLogModelManager, "Extraction complete: {}", target.string());
  return {};
}

}  // namespace tovalmie
