/*
 * Checks how page files built into the program are found by path, labelled with a content type and
 * unpacked. Small tables written in the tests pin down the order of the fallbacks. The embedded
 * table is then compared with the folders it was made from: each page file on disk goes through
 * find_page_asset and page_asset_body and must come back unchanged. The tests read the source
 * folder, the build folder and the finished program at run time, so all three must be present.
 */
#include "assets/page_assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "util/fs.h"

namespace tovalmie {
namespace {

TEST(PageAssets, LookupFallsBackToTheHtmlFileTheFolderIndexThenThePage) {
  // "/about" has no entry of its own and finds "/about.html"; "/guide" finds the index in its
  // folder. "/app.js.map" matches nothing and gets the page, since a longer name is no match for
  // "/app.js".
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
  // The last fallback is an entry of the table like the others. Without "/index.html" the result
  // is null, which a caller has to expect.
  constexpr PageAsset no_page[] = {{"/app.js", "js"}};
  EXPECT_EQ(find_page_asset(no_page, "/missing"), nullptr);
}

TEST(PageAssets, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // A name that only starts with a dot, like "/.js", has no extension and gets the general type.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},  {"/assets/main.js", "text/javascript; charset=utf-8"},
      {"/assets/main.css", "text/css; charset=utf-8"}, {"/fonts/a.woff2", "font/woff2"},
      {"/icons/pencil.svg", "image/svg+xml"},       {"/brand-logo.png", "image/png"},
      {"/fonts/licenses/geist-OFL.txt", "text/plain; charset=utf-8"},
      {"/blob", "application/octet-stream"},        {"/.js", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

// Every page file of ui/ (the developers' notes excepted) and every built font, held
// compressed and served byte for byte.
TEST(PageAssets, TheProgramHoldsEveryPageFileCompressedAndServesItByteForByte) {
  const std::filesystem::path folders[] = {std::filesystem::path(TOVALMIE_SOURCE_DIR) / "ui",
                                           std::filesystem::path(TOVALMIE_BINARY_DIR) / "page_built"};
  std::size_t files = 0;
  std::size_t held = 0;
  std::size_t served = 0;
  for (const auto& folder : folders) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string path = "/" + entry.path().lexically_relative(folder).generic_string();
      const PageAsset* found = find_page_asset(embedded_page_assets(), path);
      ASSERT_NE(found, nullptr) << path;
      // An unknown path falls back to the page, so getting "/index.html" for a note proves that
      // the note was not built in. For the same reason the files below compare the path found and
      // not just the pointer.
      if (path.ends_with(".md")) {
        EXPECT_EQ(found->path, "/index.html") << path << " is a note, not a page file";
        continue;
      }
      ++files;
      EXPECT_EQ(found->path, path);
      EXPECT_EQ(found->encoding, PageEncoding::Brotli) << path;
      const std::string bytes = read_file(entry.path()).value();
      auto body = page_asset_body(*found);
      ASSERT_TRUE(body) << body.error();
      EXPECT_TRUE(*body == bytes) << path;
      held += found->bytes.size();
      served += bytes.size();
    }
  }
  // The loop shows that each file has an entry; equal counts show that the table has no entries
  // beyond those.
  EXPECT_EQ(embedded_page_assets().size(), files);
  EXPECT_LT(held, served * 2 / 3) << "the text compresses well";
  // These names are fixed because the walk above cannot miss a file that was never built.
  for (const char* path : {"/assets/bridge.js", "/src/main.js", "/fonts/inter-400.woff2",
                           "/fonts/jetbrains-mono-400.woff2", "/fonts/inter-display-800.woff2",
                           "/fonts/tovalmie-symbols.woff2", "/fonts/licenses/inter-LICENSE.txt"}) {
    const PageAsset* found = find_page_asset(embedded_page_assets(), path);
    ASSERT_NE(found, nullptr) << path;
    EXPECT_EQ(found->path, path) << "fell back to the page";
  }
}

// What `strings` would find in the program: none of the page's text.
TEST(PageAssets, TheProgramHoldsNoPageTextInTheClear) {
  const std::string program = read_file(TOVALMIE_BINARY_DIR "/tovalmie").value();
  std::size_t looked_for = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(TOVALMIE_SOURCE_DIR) / "ui")) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.ends_with(".md") || name.ends_with(".png")) continue;
    // The file's first long line: markup, code or a rule, never shared with the core.
    std::istringstream lines(read_file(entry.path()).value());
    for (std::string line; std::getline(lines, line);) {
      // One long line for each file is enough, and short ones could appear in the program by
      // chance.
      if (line.size() < 48) continue;
      ++looked_for;
      EXPECT_EQ(program.find(line), std::string::npos) << entry.path() << ": " << line;
      break;
    }
  }
  // Without this the test would pass when it found no lines to search for.
  EXPECT_GT(looked_for, 20u);
}

// A stream that does not decode to the size the table gives is a fault of the build,
// reported with the path; a table of plain files serves them as they are.
TEST(PageAssets, ABodyIsTheFileOrAFaultOfTheBuild) {
  const PageAsset plain{"/a.txt", "plain text"};
  EXPECT_EQ(page_asset_body(plain), "plain text");
  const PageAsset& page = *find_page_asset(embedded_page_assets(), "/index.html");
  // The entry is copied and its stated size raised by one while the stream stays intact, so only
  // the size check can fail.
  PageAsset wrong_size = page;
  ++wrong_size.size;
  EXPECT_EQ(page_asset_body(wrong_size).error(),
            "The page file /index.html does not decompress to its " + std::to_string(page.size + 1) + " bytes");
  PageAsset cut = page;
  cut.bytes = cut.bytes.substr(0, cut.bytes.size() / 2);
  EXPECT_FALSE(page_asset_body(cut));
}

}  // namespace
}  // namespace tovalmie
