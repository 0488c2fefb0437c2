// The page's files, built into the program from ui/ and served from memory.
//
// The table maps each path ("/index.html", "/assets/bridge.js") to the file, held in the
// program's read-only data for the life of the process as a raw brotli stream (so the
// program carries no page text in the clear) and decompressed each time it is served.
// Notes for developers in ui/ (*.md) are not in it. Lookup follows the page's rules: a
// path not in the table is tried with ".html" appended, then with "/index.html"
// appended, and is finally answered with "/index.html", so every path of the page's
// origin gets the page.
//
// Threads: everything here is read-only and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tovalmie {

enum class PageEncoding : std::uint8_t {
  Identity,  // `bytes` is the file (tables of tests, a page read from a folder)
  Brotli,    // `bytes` is the file as a raw brotli stream of `size` bytes once decoded
};

struct PageAsset {
  std::string_view path;  // absolute, "/" first
  std::string_view bytes;
  PageEncoding encoding = PageEncoding::Identity;
  std::size_t size = 0;  // the file's own size; read only for Brotli
};

// Every file under ui/ but the notes, and the built fonts, sorted by path.
std::span<const PageAsset> embedded_page_assets();

// The entry for `path` under the rules above, or null when `table` has not even
// "/index.html". `path` is the request path without query or fragment.
const PageAsset* find_page_asset(std::span<const PageAsset> table, std::string_view path);

// The file's bytes. Fails, naming the path, only for a stream that does not decode to
// its size (a fault of the build).
std::expected<std::string, std::string> page_asset_body(const PageAsset& asset);

// The Content-Type for a file name by its extension ("text/html; charset=utf-8",
// "text/javascript; charset=utf-8", "font/woff2", ...); "application/octet-stream"
// when the extension is unknown.
std::string_view content_type_for(std::string_view path);

}  // namespace tovalmie
