#include <gtest/gtest.h>

#include "util/json.h"

namespace tovalmie {
namespace {

struct Pair {
  int a = 0;
  std::optional<std::string> b;
};

void write_json(JsonWriter& writer, const Pair& pair) {
  writer.begin_object();
  writer.field("a", pair.a);
  writer.field("b", pair.b);
  writer.end_object();
}

TEST(JsonCompact, WritesAnyWritableValueCompactly) {
  EXPECT_EQ(to_compact_json(std::vector<Pair>{{1, "x"}, {2, std::nullopt}}), R"([{"a":1,"b":"x"},{"a":2,"b":null}])");
  EXPECT_EQ(to_compact_json(std::vector<double>{}), "[]");
  EXPECT_EQ(to_compact_json(std::string_view("a\"\n")), R"("a\"\n")");
  EXPECT_EQ(to_compact_json(std::optional<Pair>()), "null");
}

// Plain stretches are copied in runs; every kind of byte that ends a run, at the start,
// in the middle and at the end of a text.
TEST(JsonCompact, EscapesBetweenPlainRuns) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain text", R"("plain text")"},
      {"\"start", R"("\"start")"},
      {"end\\", R"("end\\")"},
      {"a\"b\\c\nd\te\x01" "f\x7f" "g", "\"a\\\"b\\\\c\\nd\\te\\u0001f\x7f" "g\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x99", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x99\""},
      {"bad\xff byte\xc3", "\"bad\xef\xbf\xbd byte\xef\xbf\xbd\""},
      {"", R"("")"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_compact_json(text), expected);
  }
}

}  // namespace
}  // namespace tovalmie
