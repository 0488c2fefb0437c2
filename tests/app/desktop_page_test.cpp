// What the desktop window lets in and tells its page.
#include "app/desktop_page.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace tovalmie {
namespace {

TEST(DesktopPageTest, OnlyThePageItselfLoadsInTheView) {
  struct Case {
    const char* uri;
    bool allowed;
    const char* path;  // for the asset table
  };
  const Case cases[] = {
      {"tovalmie://app/", true, "/"},
      {"tovalmie://app/index.html?x=1#top", true, "/index.html"},
      {"TOVALMIE://app/assets/main.js", true, "/assets/main.js"},
      {"tovalmie://app", false, ""},  // WebKit always adds the "/"; nothing else counts
      {"tovalmie://app.evil/", false, ""},
      {"tovalmie://app:80/", false, ""},
      {"tovalmie://user@app/", false, ""},
      {"tovalmie://evil/", false, ""},
      {"tovalmiex://app/", false, ""},
      {"http://127.0.0.1:4000/", false, ""},
      {"file:///etc/passwd", false, ""},
      {"about:blank", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_app_page_uri(c.uri), c.allowed) << c.uri;
    EXPECT_EQ(app_page_path(c.uri), c.path) << c.uri;
  }
}

TEST(DesktopPageTest, ThePolicyNamesOnlyThePageAndItsBridge) {
  EXPECT_EQ(desktop_content_security_policy(41234),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
            "img-src 'self' http://127.0.0.1:41234; media-src 'self' http://127.0.0.1:41234; "
            "connect-src ws://127.0.0.1:41234");
}

TEST(DesktopPageTest, TheStartUpScriptCarriesPortAndKeyAsData) {
  // A key is hex, but the script must stay one JSON value whatever it holds.
  const std::string script = bridge_user_script(41234, "ab\"c</script>");
  const auto open = script.find("Object.freeze(");
  ASSERT_NE(open, std::string::npos) << script;
  const auto start = open + std::string_view("Object.freeze(").size();
  const auto end = script.find("), writable", start);
  auto value = parse_json_value(script.substr(start, end - start));
  ASSERT_TRUE(value) << script;
  EXPECT_EQ((*value)["port"], 41234);
  EXPECT_EQ((*value)["key"], "ab\"c</script>");
  EXPECT_NE(script.find("configurable: false"), std::string::npos);
}

// The stored choice comes from settings.json, a file outside the program: it stays one
// JSON value in the script whatever it holds.
TEST(DesktopPageTest, TheThemeScriptCarriesTheChoiceAsData) {
  const std::string script = theme_user_script("dark\"); alert(1); (\"", true);
  const std::string before = "localStorage.setItem(\"tovalmie-theme\", ";
  const auto start = script.find(before);
  ASSERT_NE(start, std::string::npos) << script;
  const auto end = script.find("); }", start);
  auto value = parse_json_value(script.substr(start + before.size(), end - start - before.size()));
  ASSERT_TRUE(value) << script;
  EXPECT_EQ(*value, "dark\"); alert(1); (\"");
  EXPECT_NE(script.find("dataset.theme = \"dark\""), std::string::npos) << script;
  EXPECT_NE(theme_user_script("light", false).find("dataset.theme = \"light\""), std::string::npos);
}

}  // namespace
}  // namespace tovalmie
