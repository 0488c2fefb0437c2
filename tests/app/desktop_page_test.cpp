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

}  // namespace
}  // namespace tovalmie
