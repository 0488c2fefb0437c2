// Writes small gzip-compressed tar archives for tests, entry by entry, so a test can make
// any kind of entry (links, devices, "..", absolute paths) without special rights.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

namespace tovalmie::testing {

// Selects which file type write_tar_gz stores for an entry. Hardlink has no file type of its own
// in the archive: it is written as a regular file that also carries a link target.
enum class TarType { File, Folder, Symlink, Hardlink, CharDevice, Fifo };

// The path goes into the header exactly as given, so "../x" or "/x" stays as it is. The default
// mode also applies to folders, so a Folder entry that needs search permission must set its own,
// such as 0755.
struct TarEntry {
  std::string path;
  TarType type = TarType::File;
  std::string content{};  // File
  std::string link{};     // Symlink, Hardlink: the target
  int mode = 0644;
};

// Writes the entries in vector order, so a hard link can be placed before or after its target.
// Throws with libarchive's message when the file cannot be opened or a header is refused; the
// exception copies that text before unwinding frees the writer that owns it.
inline void write_tar_gz(const std::filesystem::path& out, const std::vector<TarEntry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  std::filesystem::create_directories(out.parent_path());
  if (archive_write_open_filename(writer.get(), out.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(writer.get()));
  for (const auto& item : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), item.path.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(item.mode));
    switch (item.type) {
      case TarType::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // A tar header precedes its data and states the length, so the size must be set before the
        // header is written.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
        break;
      case TarType::Folder: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
      case TarType::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), item.link.c_str());
        break;
      case TarType::Hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), item.link.c_str());
        break;
      case TarType::CharDevice:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        // The device number is only recorded in the header; no device node is created here.
        archive_entry_set_rdev(entry.get(), makedev(1, 3));
        break;
      case TarType::Fifo: archive_entry_set_filetype(entry.get(), AE_IFIFO); break;
    }
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
      throw std::runtime_error(archive_error_string(writer.get()));
    // Only File entries have a body; content set on another type is ignored, and an empty file is
    // complete with its header.
    if (item.type == TarType::File && !item.content.empty())
      archive_write_data(writer.get(), item.content.data(), item.content.size());
  }
  archive_write_close(writer.get());
}

}  // namespace tovalmie::testing
