// SHA-256 of a file, as the downloads check it: read 8 KiB at a time, written as 64
// lower-case hexadecimal digits; and of a few bytes in memory (a name made from a path).
// Any thread may call these; they take no lock.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovalmie {

// The digest of the file's content. The error is the OS error text of the open or read.
std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path);

// The digest of `bytes`, in the same form.
std::string sha256_hex(std::string_view bytes);

// Whether the file's digest equals `expected_hex` byte for byte (so an upper-case digest
// never matches). The error is the OS error text of the open or read.
std::expected<bool, std::string> verify_file_sha256(const std::filesystem::path& path, std::string_view expected_hex);

}  // namespace tovalmie
