/*
 * Checks JSON writing, JSON parsing and the mapping between JSON and C++ records. The writing
 * tests compare a writer's text with exact strings and in places parse it again, so writer and
 * parser check each other. The parsing tests feed text to a node parser that keeps number kinds
 * and repeated keys, to a plain-value parser, and to a more lenient one for page messages. The
 * record tests define two structs with read_into and write_json overloads, through which text or a
 * plain value becomes a struct and back. The spare-storage slot and the numeric locale outlive a
 * single test, so the tests touching them clear or restore them.
 */
#include "util/json.h"

#include "support/german_locale.h"
#include "support/temp_dir.h"

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tovalmie {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The writer lives until the end of the statement, so take() has to hand its text to the returned
// string before it goes.
std::string number_text(double d) { return JsonWriter().value(d).take(); }

// ---- Writing

TEST(JsonWrite, NumbersAreShortestWithFractionOrExponent) {
  // The table brackets the points where the notation changes: 1e20 is written out with its zeros
  // while 1e21 takes an exponent, and 0.00001 stays a plain fraction while 1e-6 does not. A whole
  // number written out gains `.0`, as in `3.0`, so it reads back as floating point. JSON has no
  // notation for NaN or infinity, which become null.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {3.0, "3.0"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e20, "100000000000000000000.0"},
      {1e21, "1e21"},
      {2.5e21, "2.5e21"},
      {-1.5e300, "-1.5e300"},
      {123456789012345680000.0, "123456789012345680000.0"},
      {123456789.125, "123456789.125"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const auto& c : cases) {
    const std::string text = number_text(c.value);
    EXPECT_EQ(text, c.text) << "value " << c.value;
    // Non-finite values were written as null, so there is no number to read back, and NaN would
    // not even equal itself.
    if (!std::isfinite(c.value)) continue;
    // The text reads back to the same bits.
    const auto back = parse_json_node(text);
    ASSERT_TRUE(back) << c.text;
    // -0.0 == 0.0 holds in C++, so the value comparison below would miss a lost minus sign.
    EXPECT_EQ(std::signbit(back->float_number), std::signbit(c.value)) << c.text;
    EXPECT_EQ(back->float_number, c.value) << c.text;
  }
}

// A 32-bit float keeps its own shortest digits; through `value` it would show the
// digits of its double (0.35400000214576721).
TEST(JsonWrite, Float32ValuesUseTheirOwnShortestDigits) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.354f, "0.354"}, {0.0f, "0.0"},         {1.0f, "1.0"},
      {0.1f, "0.1"},     {1.5e-7f, "1.5e-7"},   {3.4028235e38f, "3.4028235e38"},
      {-0.25f, "-0.25"}, {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    const std::string text = JsonWriter().value_f32(c.value).take();
    EXPECT_EQ(text, c.text) << "value " << c.value;
    if (std::isfinite(c.value)) {
      // stod yields a double; narrowing it has to land on the same float, which shows that the few
      // digits written were enough.
      EXPECT_EQ(static_cast<float>(std::stod(text)), c.value) << c.text;
    }
  }
}

// Integers are taken at the far ends of their 64-bit types, where a detour through double or the
// wrong signedness would change digits. An empty optional and nullptr both become null; a filled
// optional is written as its content.
TEST(JsonWrite, IntegersAndOptionals) {
  JsonWriter writer;
  writer.begin_array()
      .value(std::numeric_limits<std::int64_t>::min())
      .value(std::numeric_limits<std::uint64_t>::max())
      .value(7u)
      .value(std::optional<double>{})
      .value(std::optional<std::string>{"x"})
      .value(nullptr)
      .value(true)
      .end_array();
  EXPECT_EQ(writer.take(), R"([-9223372036854775808,18446744073709551615,7,null,"x",null,true])");
}

TEST(JsonWrite, StringsEscapeQuotesBackslashesAndControlsAndReplaceBadBytes) {
  const struct {
    // An owning string, because the control-character case holds a NUL and passes its length of 3;
    // a bare literal would end at that first byte. The last case has a stray 0xFF and a 0xC3
    // without its second byte, and each turns into one U+FFFD, the bytes EF BF BD.
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"quote \" and \\", R"("quote \" and \\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"a/b \x7f", "\"a/b \x7f\""},
      {"Grüße · 日本 🎙", "\"Grüße · 日本 🎙\""},
      {"bad \xff byte \xc3", "\"bad \xEF\xBF\xBD byte \xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonWriter().value(c.in).take(), c.out) << "input " << c.in;
}

// Builds the same tree for both layouts. A finished value goes in through field; a nested object
// needs key first and then its own begin and end, and a begin without its end would leave the text
// unclosed. Keys come out in the order of these calls.
void write_sample_tree(JsonWriter& w) {
  w.begin_object()
      .field("a", 1)
      .field("list", std::vector<std::string>{"x", "y"})
      .field("empty", std::vector<int>{})
      .key("object")
      .begin_object()
      .field("inner", 2.0)
      .end_object()
      .key("none")
      .begin_object()
      .end_object()
      .end_object();
}

TEST(JsonWrite, CompactAndPrettyLayouts) {
  JsonWriter compact;
  write_sample_tree(compact);
  EXPECT_EQ(compact.take(), R"({"a":1,"list":["x","y"],"empty":[],"object":{"inner":2.0},"none":{}})");

  // The pretty layout indents by two spaces per level and puts a space after the colon, but an
  // empty array or object stays `[]` or `{}` on one line.
  JsonWriter pretty(JsonLayout::Pretty);
  write_sample_tree(pretty);
  EXPECT_EQ(pretty.take(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"object\": {\n"
            "    \"inner\": 2.0\n"
            "  },\n"
            "  \"none\": {}\n"
            "}");
}

TEST(JsonWrite, TreesGoThroughTheSameWriter) {
  // nlohmann's own dump would print 1e+21; byte order of keys comes from nlohmann::json's map.
  const nlohmann::json tree = {{"b", 1e21}, {"a", {1, -2, 3.0, nullptr}}, {"B", "x"}};
  // Uppercase sorts before lowercase by byte (`B` is 0x42, `a` is 0x61), hence B, a, b. The
  // integers 1 and -2 stay integers while 3.0 keeps its fraction.
  EXPECT_EQ(to_json(tree), R"({"B":"x","a":[1,-2,3.0,null],"b":1e21})");
  nlohmann::ordered_json ordered;
  // ordered_json keeps insertion order, so `z` stays ahead of `a`; its NaN becomes null just as it
  // does when written directly.
  ordered["z"] = std::numeric_limits<double>::quiet_NaN();
  ordered["a"] = nlohmann::ordered_json::array();
  EXPECT_EQ(to_json(ordered), R"({"z":null,"a":[]})");
  EXPECT_EQ(to_json_pretty(ordered), "{\n  \"z\": null,\n  \"a\": []\n}");
}

TEST(JsonWrite, IndependentOfTheNumericLocale) {
  testing::TempDir locales;
  ASSERT_TRUE(testing::prepare_german_locale(locales.path()));
  // Copied into a string because a later setlocale call may overwrite the buffer behind the
  // returned pointer, and this name is needed to restore the locale.
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  ASSERT_NE(std::setlocale(LC_NUMERIC, testing::kGermanLocale), nullptr);
  // Proves that the comma is in force; otherwise the test could pass without having tried a
  // foreign locale at all.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  // The writing and parsing under test happen between the two setlocale calls. Their results are
  // judged after the restore, because the locale belongs to the whole process.
  const std::string text = number_text(12.5);
  const auto back = parse_json_node("[1234.5,1e3]");
  std::setlocale(LC_NUMERIC, previous.c_str());
  EXPECT_EQ(text, "12.5");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->elements[0].float_number, 1234.5);
  EXPECT_EQ(back->elements[1].float_number, 1000.0);
}

// ---- Syntax

// A large text's memory given back is the next large text's: the same pages, written
// on from empty. The slot keeps the largest, hands it out once, and never keeps a
// small text or one too small for what is asked.
TEST(JsonWrite, LargeTextsReuseTheMemoryOfTheOneBefore) {
  (void)take_spare_storage(0);  // an empty slot, whatever ran before
  std::string first(4 << 20, 'x');
  // Moving a string this long hands over its heap buffer, so the address tells later whether the
  // same memory came back.
  const char* memory = first.data();
  give_back_storage(std::move(first));
  give_back_storage(std::string(2 << 20, 'y'));  // smaller: not kept over the larger
  give_back_storage(std::string(1000, 'z'));     // small: never kept

  JsonWriter writer;
  // Asks for 3 MiB while the slot holds the 4 MiB buffer, which is big enough and is written on
  // from the start.
  writer.use_storage(take_spare_storage(3 << 20));
  writer.begin_array().value("a").end_array();
  EXPECT_EQ(writer.text(), R"(["a"])");
  EXPECT_EQ(writer.text().data(), memory);
  // The take above emptied the slot, so this one gets a string with less than 1 MiB of capacity.
  EXPECT_LT(take_spare_storage(0).capacity(), 1u << 20) << "handed out once";

  give_back_storage(writer.take());
  // The 4 MiB buffer went back to the slot but cannot serve 8 MiB, so a different one is expected,
  // empty and with at least the capacity asked for.
  const std::string larger = take_spare_storage(8 << 20);
  EXPECT_NE(larger.data(), memory);
  EXPECT_GE(larger.capacity(), 8u << 20);
  EXPECT_TRUE(larger.empty());
}

TEST(JsonParse, SyntaxErrorsCarryTheirLineAndColumn) {
  // Nesting is accepted to a depth of 127 and refused at the 128th opening bracket, which is why
  // the last case reports column 128.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  ASSERT_TRUE(parse_json_node(deep_ok));
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"[1]\f", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"{\n  \"a\": 1\n", "EOF while parsing an object at line 3 column 0"},
      {"{\"a\": 1,", "EOF while parsing a value at line 1 column 8"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"invalid unicode surrogate: \\uD801\"", "unexpected end of hex escape at line 1 column 35"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 2"},
      {too_deep, "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json_node(c.text);
    ASSERT_FALSE(parsed) << "text " << c.text;
    EXPECT_EQ(error_text(parsed.error()), c.error) << "text " << c.text;
  }
}

TEST(JsonParse, ValuesNumbersAndStrings) {
  const auto parsed = parse_json_node(
      " \t\r\n[null, true, false, 0, -5, 18446744073709551615, 18446744073709551616, -0, -9223372036854775808,"
      " -9223372036854775809, 1.5E2, 1e-400, \"\\u00e9\\ud83c\\udf99\\/\\\"\"]\n ");
  ASSERT_TRUE(parsed) << error_text(parsed.error());
  const auto& e = parsed->elements;
  ASSERT_EQ(e.size(), 13u);
  EXPECT_EQ(e[0].kind, JsonKind::Null);
  EXPECT_TRUE(e[1].boolean);
  EXPECT_EQ(e[2].kind, JsonKind::Bool);
  // Kinds follow the written form and the range: 0 is Unsigned and 18446744073709551615 still
  // fits, but one more exceeds 64 bits and becomes a Float. So does -9223372036854775809, one
  // below the signed minimum.
  EXPECT_EQ(e[3].kind, JsonKind::Unsigned);
  EXPECT_EQ(e[4].signed_number, -5);
  EXPECT_EQ(e[5].unsigned_number, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(e[6].kind, JsonKind::Float);
  // -0 becomes a Float because an integer zero could not carry its sign.
  EXPECT_EQ(e[7].kind, JsonKind::Float);
  EXPECT_TRUE(std::signbit(e[7].float_number));
  EXPECT_EQ(e[8].signed_number, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(e[9].kind, JsonKind::Float);
  EXPECT_EQ(e[10].float_number, 150.0);
  // A number too small for a double rounds to zero without an error, whereas 1e400 is refused as
  // out of range in the syntax errors above.
  EXPECT_EQ(e[11].float_number, 0.0);
  EXPECT_EQ(e[12].text, "é🎙/\"");
}

// The page's messages read a surrogate without its partner as U+FFFD; the strict reader
// (settings, stored records) goes on refusing it (see the syntax errors above).
TEST(JsonParse, PageMessagesReadLoneSurrogatesAsReplacementCharacters) {
  const struct {
    const char* text;
    const char* read;
    // Whether parse_json_value takes the same text; of these cases just the proper pair in the
    // last one passes.
    bool strict_reads;
  } cases[] = {
      {R"("a\ud800b")", "a\uFFFDb", false},
      {R"("\udc00")", "\uFFFD", false},
      {R"("\ud800\u0041")", "\uFFFDA", false},
      {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000", false},
      {R"("\ud800\n")", "\uFFFD\n", false},
      {R"("\ud83d\ude00")", "\U0001F600", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = parse_page_message(c.text);
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(value->get<std::string>(), c.read);
    EXPECT_EQ(parse_json_value(c.text).has_value(), c.strict_reads);
  }
  // Everything else stays as strict as ever.
  EXPECT_TRUE(parse_page_message(R"("\ud800)").error().message.starts_with("EOF while parsing a string"));
  // The escape after a lone half is still checked: ZZZZ are no hex digits, so the text is refused
  // and not patched with U+FFFD.
  EXPECT_TRUE(parse_page_message(R"("\ud800\uZZZZ")").error().message.starts_with("invalid escape"));
}

TEST(JsonParse, PlainValueKeepsTheLastOfRepeatedKeys) {
  const auto value = parse_json_value(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(value);
  EXPECT_EQ(to_json(*value), R"({"a":2,"b":3})");
  const auto node = parse_json_node(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(node);
  // The node keeps all three members as written, and find_member answers with the last `b`, 3,
  // which agrees with the plain value above. An absent key gives nullptr.
  ASSERT_EQ(node->members.size(), 3u);
  EXPECT_EQ(find_member(*node, "b")->unsigned_number, 3u);
  EXPECT_EQ(find_member(*node, "c"), nullptr);
}

// ---- Records

struct Prompt {
  std::string id, name, prompt;
  bool operator==(const Prompt&) const = default;
};

struct Sample {
  std::string model;
  std::uint64_t timeout = 0;
  std::optional<std::string> dir;
  // The initializers of count and theme are what those fields hold when the text leaves them out,
  // so the expected records in AcceptedForms repeat 7 and `system`.
  std::uint32_t count = 7;
  std::string theme = "system";
  std::vector<Prompt> prompts;
  bool operator==(const Sample&) const = default;
};

JsonResult<void> read_into(const JsonNode& node, Prompt& out) {
  // Entries without a presence are required. Their order is both the index passed to the callback
  // and the order of the array form, so reordering them without changing the callback would put
  // values into the wrong members.
  static constexpr JsonField kFields[] = {{"id"}, {"name"}, {"prompt"}};
  // `CustomPrompt` is the name that error messages show, as in `expected struct CustomPrompt`; it
  // does not have to match the C++ type.
  return read_struct(node, "CustomPrompt", kFields, [&](std::size_t i, const JsonNode& v) {
    return read_into(v, i == 0 ? out.id : i == 1 ? out.name : out.prompt);
  });
}

JsonResult<void> read_into(const JsonNode& node, Sample& out) {
  // An object may leave out Optional and Defaulted fields alike, but the array form tells them
  // apart: `["m",1]` is refused because the place of `dir` is missing, while `["m",2,"/tmp"]`
  // passes and the Defaulted fields after it keep their defaults.
  static constexpr JsonField kFields[] = {{"model"},
                                          {"timeout"},
                                          {"dir", JsonPresence::Optional},
                                          {"count", JsonPresence::Defaulted},
                                          {"theme", JsonPresence::Defaulted},
                                          {"prompts", JsonPresence::Defaulted}};
  return read_struct(node, "Sample", kFields, [&](std::size_t i, const JsonNode& v) -> JsonResult<void> {
    switch (i) {
      case 0: return read_into(v, out.model);
      case 1: return read_into(v, out.timeout);
      case 2: return read_into(v, out.dir);
      case 3: return read_into(v, out.count);
      case 4: return read_into(v, out.theme);
      // Index 5, the prompts, whose elements are read by the Prompt overload above.
      default: return read_into(v, out.prompts);
    }
  });
}

void write_json(JsonWriter& w, const Prompt& p) {
  w.begin_object().field("id", p.id).field("name", p.name).field("prompt", p.prompt).end_object();
}

// The keys have to match the names in kFields above, which the round trip depends on. An empty
// `dir` is written as null, and null reads back as an empty optional.
void write_json(JsonWriter& w, const Sample& s) {
  w.begin_object()
      .field("model", s.model)
      .field("timeout", s.timeout)
      .field("dir", s.dir)
      .field("count", s.count)
      .field("theme", s.theme)
      .field("prompts", s.prompts)
      .end_object();
}

TEST(JsonRecord, AcceptedForms) {
  const struct {
    // Unknown keys are skipped, even repeated ones, and null for `dir` equals leaving it out,
    // whereas `""` is a present, empty string. A prompt may be an array by position or an object
    // in any key order: `{"prompt":"z","id":"x","name":"y"}` gives x, y, z.
    const char* text;
    Sample expected;
  } cases[] = {
      {R"({"model":"m","timeout":600})", {"m", 600, std::nullopt, 7, "system", {}}},
      {R"({"x":1,"x":[{}],"timeout":1,"model":"m","dir":null,"unknown":{"x":1,"x":2}})",
       {"m", 1, std::nullopt, 7, "system", {}}},
      {R"({"model":"m","timeout":1,"dir":"","count":4294967295,"prompts":[["a","b","c"],{"prompt":"z","id":"x","name":"y"}]})",
       {"m", 1, "", 4294967295u, "system", {{"a", "b", "c"}, {"x", "y", "z"}}}},
      {R"(["m",2,"/tmp"])", {"m", 2, "/tmp", 7, "system", {}}},
      {R"(["m",2,null,3,"dark",[]])", {"m", 2, std::nullopt, 3, "dark", {}}},
  };
  for (const auto& c : cases) {
    const auto read = read_json_text<Sample>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(JsonRecord, RefusalsNameTheFieldTheFoundValueAndThePosition) {
  const struct {
    // A scalar of the wrong type is reported at its last character, a sequence or map at the
    // character before its opening bracket: in `{"model":[1],"timeout":5}` the bracket is column
    // 10 and the message says 9. A missing field is noticed at the closing brace, a repeated key
    // at the end of its second appearance.
    std::string text;
    // `invalid type` means another kind of value, `invalid value` an integer outside the range. So
    // -1 for a u64 is an invalid value, while 18446744073709551616, already parsed as a Float, is
    // an invalid type, and so is 600.0 although it is whole.
    const char* error;
  } cases[] = {
      {R"({"timeout":5})", "missing field `model` at line 1 column 13"},
      {R"({"model":"m","timeout":5,"theme":"a","theme":"b"})", "duplicate field `theme` at line 1 column 44"},
      {R"({"model":"m","model":"m","timeout":5})", "duplicate field `model` at line 1 column 20"},
      {R"({"model":"m","timeout":"abc"})", "invalid type: string \"abc\", expected u64 at line 1 column 28"},
      {R"({"model":"m","timeout":"a\"b\n"})", "invalid type: string \"a\\\"b\\n\", expected u64 at line 1 column 31"},
      {R"({"model":"m","timeout":600.0})", "invalid type: floating point `600.0`, expected u64 at line 1 column 28"},
      {R"({"model":"m","timeout":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 25"},
      {R"({"model":"m","timeout":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 43"},
      {R"({"model":"m","timeout":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 25"},
      {R"({"model":"m","timeout":5,"count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 35"},
      {R"({"model":"m","timeout":5,"count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
      {R"({"model":null,"timeout":5})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"model":[1],"timeout":5})", "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"model":"m","timeout":5,"dir":{}})", "invalid type: map, expected a string at line 1 column 31"},
      {R"({"model":"m","timeout":5,"prompts":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 38"},
      {R"({"model":"m","timeout":5,"prompts":[["a","b"]]})",
       "invalid length 2, expected struct CustomPrompt with 3 elements at line 1 column 45"},
      {R"({"model":"m","timeout":5,"prompts":[["a","b","c","d"]]})", "trailing characters at line 1 column 50"},
      {R"({"model":"m","timeout":5,"prompts":[{"id":"a","name":"b"}]})", "missing field `prompt` at line 1 column 57"},
      {R"({"model":"m","timeout":5,"prompts":[true]})",
       "invalid type: boolean `true`, expected struct CustomPrompt at line 1 column 40"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {R"(["m"])", "invalid length 1, expected struct Sample with 6 elements at line 1 column 5"},
      {R"(["m",1])", "invalid length 2, expected struct Sample with 6 elements at line 1 column 7"},
      {"{\n  \"model\": \"m\",\n  \"timeout\": true\n}",
       "invalid type: boolean `true`, expected u64 at line 3 column 17"},
      {"{\"model\":\"m\",\"timeout\":5} x", "trailing characters at line 1 column 27"},
  };
  for (const auto& c : cases) {
    const auto read = read_json_text<Sample>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

TEST(JsonRecord, DefaultsComeFromTheGivenRecord) {
  Sample defaults;
  defaults.theme = "dark";
  defaults.count = 9;
  // The given record replaces the struct's own defaults for fields the text omits, so theme stays
  // dark. The text does hold count, and its 2 wins over the 9.
  const auto read = read_json_text(R"({"model":"m","timeout":1,"count":2})", defaults);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->theme, "dark");
  EXPECT_EQ(read->count, 2u);
}

TEST(JsonRecord, ValueFormHasNoPositions) {
  const struct {
    nlohmann::json value;
    // A node built from a nlohmann value has no source text, so error_text adds no line and column
    // and equals the bare message. Too many array elements also read differently here: text stops
    // at the fourth element with `trailing characters`, a value reports its length of 4.
    const char* error;
  } cases[] = {
      {{{"model", 5}, {"timeout", 1}}, "invalid type: integer `5`, expected a string"},
      {{{"timeout", 1}}, "missing field `model`"},
      {{{"model", "m"}, {"timeout", 1}, {"prompts", {{"a", "b", "c", "d"}}}},
       "invalid length 4, expected fewer elements in array"},
      {{{"model", "m"}, {"timeout", -2}}, "invalid value: integer `-2`, expected u64"},
      {{{"model", "m"}, {"timeout", 1.5}}, "invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& c : cases) {
    const auto read = read_as<Sample>(node_from_value(c.value));
    ASSERT_FALSE(read) << c.value.dump();
    EXPECT_EQ(error_text(read.error()), c.error) << c.value.dump();
    EXPECT_EQ(read.error().message, c.error) << c.value.dump();
  }
}

TEST(JsonRecord, ScalarGettersOverValues) {
  // A double accepts integers of either sign, but not digits inside a string.
  const auto f64 = [](const nlohmann::json& v) { return read_as<double>(node_from_value(v)); };
  EXPECT_EQ(f64(12).value(), 12.0);
  EXPECT_EQ(f64(-3).value(), -3.0);
  EXPECT_EQ(f64(0.25).value(), 0.25);
  EXPECT_EQ(f64("12").error().message, "invalid type: string \"12\", expected f64");

  const auto i64 = [](const char* text) { return read_as<std::int64_t>(*parse_json_node(text)); };
  EXPECT_EQ(i64("-9223372036854775808").value(), std::numeric_limits<std::int64_t>::min());
  // 2^63 still fits an unsigned number, so it counts as an integer outside the i64 range. One
  // below the i64 minimum fits neither integer kind and was parsed as a Float, so the next check
  // sees it fail by type.
  EXPECT_EQ(error_text(i64("9223372036854775808").error()),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(i64("-9223372036854775809").error().message,
            "invalid type: floating point `-9223372036854776000.0`, expected i64");

  EXPECT_EQ(read_as<bool>(node_from_value("true")).error().message,
            "invalid type: string \"true\", expected a boolean");
  const auto u32 = read_as<std::uint32_t>(*parse_json_node("1.5"));
  EXPECT_EQ(u32.error().message, "invalid type: floating point `1.5`, expected u32");

  const auto map = read_as<std::map<std::string, std::string>>(*parse_json_node(R"({"b":"1","b":"3"})"));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("b"), "3");
  using TextMap = std::map<std::string, std::string>;
  // The alias keeps the comma between the map's template arguments out of EXPECT_EQ, where the
  // preprocessor would split the macro's arguments at it.
  EXPECT_EQ(read_as<TextMap>(*parse_json_node("[]")).error().message, "invalid type: sequence, expected a map");
}

TEST(JsonRecord, RoundTripThroughWriterAndReader) {
  // Chosen to strain the trip: both integer maxima, quotes, a line feed, a tab, a control
  // character, non-ASCII text and a prompt of empty strings.
  const Sample sample{"parakeet", 18446744073709551615u, "/home/ü/\"rec\"\n", 4294967295u, "dark",
                      {{"a", "Agenda", "List\tthe\x01 points"}, {"", "", ""}}};
  for (const JsonLayout layout : {JsonLayout::Compact, JsonLayout::Pretty}) {
    JsonWriter writer(layout);
    writer.value(sample);
    const std::string text = writer.take();
    const auto back = read_json_text<Sample>(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, sample) << text;
  }
  // The record also travels by way of a nlohmann value, whose keys are sorted; fields are found by
  // name, so the changed order does not matter.
  const auto value = parse_json_value(JsonWriter().value(sample).take());
  ASSERT_TRUE(value);
  EXPECT_EQ(read_as<Sample>(node_from_value(*value)).value(), sample);
}

}  // namespace
}  // namespace tovalmie
