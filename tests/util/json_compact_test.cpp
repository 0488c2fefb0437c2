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

}  // namespace
}  // namespace tovalmie
