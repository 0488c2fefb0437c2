// Unpacks a downloaded model archive (gzip-compressed tar) into a model folder.
//
// Invariants on disk, for a model folder F:
//   - unpacking happens only inside F.extracting, which is removed first when it exists;
//   - F is replaced in one rename at the end, so it is either the old content, absent, or
//     the whole new content; a failure before the rename leaves F.extracting behind (the
//     next extraction or the start-up clean-up removes it) and the archive in place;
//   - after success F.extracting and the archive are gone.
//
// What an archive may contain: regular files and folders only. An entry that is a link
// (symbolic or hard), a device or a FIFO, or whose path is absolute or has a ".."
// component, fails the whole extraction with "Tar entry contains unsafe path: {path}".
// Owners are never restored, modes are replaced by 0755 (folders) and 0644 (files) before
// the umask, and the unpacked bytes are capped by `max_unpacked_size`.
//
// Threads: any thread; extractions of different model folders may run at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovalmie {

inline constexpr std::string_view kUnsafeTarEntry = "Tar entry contains unsafe path: ";

// The most bytes that an archive of `archive_size` bytes may unpack to (16 times its size
// plus 1 MiB): far above what model weights compress to, far below a compression bomb.
std::uint64_t max_unpacked_size(std::uint64_t archive_size);

// Unpacks `archive` as the model folder `target`. When every folder of the archive's top
// level is a single folder, that folder's content becomes `target` (files beside it are
// dropped); otherwise the whole unpacked content does. Deletes the archive on success.
// Errors: the OS error text for file-system failures, libarchive's text for a damaged
// archive, the unsafe-entry text above, or the size-cap text.
std::expected<void, std::string> extract_model_archive(const std::filesystem::path& archive,
                                                       const std::filesystem::path& target);

}  // namespace tovalmie
