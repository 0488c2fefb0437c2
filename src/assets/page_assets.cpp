// Lookup of the page's files and their content types.
#include "assets/page_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace tovalmie {
namespace {

// Compares whole paths, case included. The result points into the table's storage, so it is valid
// only while that array lives.
const PageAsset* exact(std::span<const PageAsset> table, std::string_view path) {
  const auto it = std::ranges::find(table, path, &PageAsset::path);
  return it == table.end() ? nullptr : &*it;
}

struct TypeRow {
  std::string_view extension;
  std::string_view type;
};

// Each extension includes its dot, so "a.mjs" does not match ".js" and the row order does not
// matter.
constexpr TypeRow kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
};

}  // namespace

// For "/docs" the tries are "/docs", "/docs.html", "/docs/index.html", then "/index.html". The
// returned entry's path can therefore differ from the requested one.
const PageAsset* find_page_asset(std::span<const PageAsset> table, std::string_view path) {
  if (const PageAsset* hit = exact(table, path)) return hit;
  const std::string text(path);
  if (const PageAsset* hit = exact(table, text + ".html")) return hit;
  // "/" and "/docs/" name folders already; no second slash before "index.html".
  const std::string folder = text.ends_with('/') ? text.substr(0, text.size() - 1) : text;
  if (const PageAsset* hit = exact(table, folder + "/index.html")) return hit;
  return exact(table, "/index.html");
}

std::expected<std::string, std::string> page_asset_body(const PageAsset& asset) {
  if (asset.encoding == PageEncoding::Identity) return std::string(asset.bytes);
  std::string body(asset.size, '\0');
  // Holds the buffer's capacity going in and the number of bytes written coming out.
  std::size_t decoded = body.size();
  const auto result = BrotliDecoderDecompress(asset.bytes.size(), reinterpret_cast<const std::uint8_t*>(asset.bytes.data()),
                                              &decoded, reinterpret_cast<std::uint8_t*>(body.data()));
  // A stream longer than the stated size fails in the decoder for lack of room; a shorter one
  // succeeds, and only the count reveals it.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
    return std::unexpected(fmt::format("The page file {} does not decompress to its {} bytes", asset.path, asset.size));
  return body;
}

std::string_view content_type_for(std::string_view path) {
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the name.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  // A name that is only an extension, such as ".html", matches no row, and neither does "A.PNG",
  // since case counts.
  for (const TypeRow& row : kContentTypes)
    if (name.ends_with(row.extension) && name.size() > row.extension.size()) return row.type;
  return "application/octet-stream";
}

}  // namespace tovalmie
