// The page's files, built into the program from ui/ and served from memory.
//
// The table maps each path ("/index.html", "/assets/bridge.js") to the file's bytes,
// held in the program's read-only data for the life of the process. Lookup follows the
// page's rules: a path not in the table is tried with ".html" appended, then with
// "/index.html" appended, and is finally answered with "/index.html", so every path
// of the page's origin gets the page.
//
// Threads: everything here is read-only and may be called from any thread.
#pragma once

#include <span>
#include <string_view>

namespace tovalmie {

struct PageAsset {
  std::string_view path;   // absolute, "/" first
  std::string_view bytes;  // the file as it is in ui/
};

// Every file under ui/, sorted by path.
std::span<const PageAsset> embedded_page_assets();

// The entry for `path` under the rules above, or null when `table` has not even
// "/index.html". `path` is the request path without query or fragment.
const PageAsset* find_page_asset(std::span<const PageAsset> table, std::string_view path);

// The Content-Type for a file name by its extension ("text/html; charset=utf-8",
// "text/javascript; charset=utf-8", "font/woff2", ...); "application/octet-stream"
// when the extension is unknown.
std::string_view content_type_for(std::string_view path);

}  // namespace tovalmie
