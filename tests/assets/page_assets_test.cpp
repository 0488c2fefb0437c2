#include "assets/page_assets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "util/fs.h"

namespace tovalmie {
namespace {

TEST(PageAssets, LookupFallsBackToTheHtmlFileTheFolderIndexThenThePage) {
  constexpr PageAsset table[] = {
      {"/index.html", "page"}, {"/about.html", "about"}, {"/guide/index.html", "guide"}, {"/app.js", "js"}};
  struct Case {
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"/app.js", "js"},          {"/about", "about"},      {"/guide", "guide"},  {"/guide/", "guide"},
      {"/", "page"},              {"/nothing/here", "page"}, {"/app.js.map", "page"},
  };
  for (const Case& c : cases) {
    const PageAsset* found = find_page_asset(table, c.path);
    ASSERT_NE(found, nullptr) << c.path;
    EXPECT_EQ(found->bytes, c.body) << c.path;
  }
  constexpr PageAsset no_page[] = {{"/app.js", "js"}};
  EXPECT_EQ(find_page_asset(no_page, "/missing"), nullptr);
}

TEST(PageAssets, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},  {"/assets/main.js", "text/javascript; charset=utf-8"},
      {"/assets/main.css", "text/css; charset=utf-8"}, {"/fonts/a.woff2", "font/woff2"},
      {"/icons/pencil.svg", "image/svg+xml"},       {"/brand-logo.png", "image/png"},
      {"/fonts/licenses/geist-OFL.txt", "text/plain; charset=utf-8"},
      {"/blob", "application/octet-stream"},        {"/.js", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(PageAssets, TheProgramHoldsEveryFileOfTheUiFolderAndTheBuiltFontsByteForByte) {
  const std::filesystem::path folders[] = {std::filesystem::path(TOVALMIE_SOURCE_DIR) / "ui",
                                           std::filesystem::path(TOVALMIE_BINARY_DIR) / "page_built"};
  std::size_t files = 0;
  for (const auto& folder : folders) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      const std::string path = "/" + entry.path().lexically_relative(folder).generic_string();
      const PageAsset* found = find_page_asset(embedded_page_assets(), path);
      ASSERT_NE(found, nullptr) << path;
      EXPECT_EQ(found->path, path);
      EXPECT_TRUE(found->bytes == read_file(entry.path()).value()) << path;
    }
  }
  EXPECT_EQ(embedded_page_assets().size(), files);
  for (const char* path : {"/assets/bridge.js", "/src/main.js", "/fonts/inter-400.woff2",
                           "/fonts/jetbrains-mono-400.woff2", "/fonts/inter-display-800.woff2",
                           "/fonts/tovalmie-symbols.woff2", "/fonts/licenses/inter-LICENSE.txt"}) {
    const PageAsset* found = find_page_asset(embedded_page_assets(), path);
    ASSERT_NE(found, nullptr) << path;
    EXPECT_EQ(found->path, path) << "fell back to the page";
  }
}

}  // namespace
}  // namespace tovalmie
