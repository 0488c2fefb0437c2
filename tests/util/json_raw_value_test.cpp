/*
 * Checks that raw_value, handed finished JSON text, gets the same commas as other values in
 * objects and arrays and leaves the whole parseable.
 */
#include <gtest/gtest.h>

#include "util/json.h"

namespace tovalmie {
namespace {

TEST(JsonWriterRawValue, SitsInObjectsAndArraysLikeAnyValue) {
  JsonWriter w;
  w.begin_object().field("id", 7).key("ok").raw_value(R"({"a":[1,2.5]})").key("list").begin_array();
  w.raw_value("null").raw_value("\"x\"").end_array().end_object();
  EXPECT_EQ(w.text(), R"({"id":7,"ok":{"a":[1,2.5]},"list":[null,"x"]})");
  EXPECT_TRUE(parse_json_value(w.text()));
}

}  // namespace
}  // namespace tovalmie
