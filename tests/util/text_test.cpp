/*
 * Checks the UTF-8 helpers that trim, split, count, cut, validate, repair and encode text. Sizes
 * are in bytes, while the counts and the limits of cut_scalars are in scalar values. Ill-formed
 * input is part of the contract: trimming keeps it, counting and cutting take an ill-formed piece
 * as one unit, and to_utf8_lossy replaces it with U+FFFD.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace tovalmie {
namespace {

using namespace std::string_literals;
using Pieces = std::vector<std::string_view>;

TEST(Text, TrimRemovesUnicodeWhiteSpace) {
  // The last three fields are results named after the side that was trimmed, so "start" still has
  // its white space at the end. In the first row trim_start drops U+3000 and the space but leaves
  // U+00A0 after the "a".
  const struct {
    std::string in, both, start, end;
  } cases[] = {
      {"\u3000 a\u00a0", "a", "a\u00a0", "\u3000 a"},
      {"\t\n\v\f\r x y \r", "x y", "x y \r", "\t\n\v\f\r x y"},
      {"\u0085x\u2029", "x", "x\u2029", "\u0085x"},
      {"\u1680\u2000\u200a\u2028\u202f\u205f", "", "", ""},
      {"", "", "", ""},
      // Not white space: zero-width space, BOM, Mongolian vowel separator.
      {"\u200b a \ufeff", "\u200b a \ufeff", "\u200b a \ufeff", "\u200b a \ufeff"},
      {" \u180e ", "\u180e", "\u180e ", " \u180e"},
      // Ill-formed bytes are kept as they are.
      {" \xff ", "\xff", "\xff ", " \xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.both);
    EXPECT_EQ(trim_start(c.in), c.start);
    EXPECT_EQ(trim_end(c.in), c.end);
  }
}

// Tests the ends of the white space ranges and their neighbours. For example, U+2000 and U+200A
// are inside, while U+1FFF and U+200B are just outside.
TEST(Text, WhiteSpacePropertyEdges) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x202E,
                     0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x180E})
    EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);
}

// A run of white space separates only once, and white space at either end adds no piece, so a
// blank input gives an empty list. U+200B is not white space and stays inside its piece.
TEST(Text, SplitWhitespaceDropsEmptyPieces) {
  const struct {
    std::string in;
    Pieces out;
  } cases[] = {
      {"  a\u2003b\u3000\u3000c  ", {"a", "b", "c"}},
      {"one", {"one"}},
      {"", {}},
      {" \u00a0\n", {}},
      {"x\u200by z", {"x\u200by", "z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(split_whitespace(c.in), c.out);
  }
}

TEST(Text, CountAndCutByScalarValues) {
  std::string emoji;
  // U+1F600 takes four bytes, so 200 of them make 800 bytes, and a cut to 80 scalars leaves 320.
  for (int i = 0; i < 200; ++i) emoji += "\U0001F600";
  ASSERT_EQ(emoji.size(), 800u);
  EXPECT_EQ(count_scalars(emoji), 200u);
  const std::string_view cut = cut_scalars(emoji, 80);
  EXPECT_EQ(cut.size(), 320u);
  EXPECT_TRUE(is_valid_utf8(cut));
  EXPECT_EQ(count_scalars(cut), 80u);
  // A limit beyond the end returns the whole text.
  EXPECT_EQ(cut_scalars(emoji, 500), emoji);

  const std::string mixed = "a\u00e9\u20ac\U0001F600";
  // The characters take 1, 2, 3 and 4 bytes, which add up to 1, 3, 6 and 10. The last entry asks
  // for five scalars where there are four.
  const std::size_t bytes_after[] = {0, 1, 3, 6, 10, 10};
  for (std::size_t n = 0; n < 6; ++n) EXPECT_EQ(cut_scalars(mixed, n).size(), bytes_after[n]) << n;
  EXPECT_EQ(count_scalars(mixed), 4u);
  // An ill-formed piece counts as one unit and is never split.
  EXPECT_EQ(count_scalars("a\xe2\x82z"), 3u);
  // The two bytes after "a" are the start of an unfinished three-byte sequence. They form the
  // second unit, so a cut to two units keeps three bytes.
  EXPECT_EQ(cut_scalars("a\xe2\x82z", 2), "a\xe2\x82");
}

TEST(Text, CutBytesKeepsWholeUnits) {
  const std::string mixed = "a\u00e9\u20ac\U0001F600";  // units of 1, 2, 3 and 4 bytes
  // Indexed by the byte limit. At limit 5 the result stays at 3 bytes, because the next character
  // needs 3 more and would end at 6.
  const std::size_t kept_for_limit[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
  for (std::size_t limit = 0; limit < std::size(kept_for_limit); ++limit)
    EXPECT_EQ(cut_bytes(mixed, limit).size(), kept_for_limit[limit]) << "limit " << limit;
  // An ill-formed piece is one unit: it is kept whole or dropped whole.
  EXPECT_EQ(cut_bytes("a\xe2\x82z", 2), "a");
  EXPECT_EQ(cut_bytes("a\xe2\x82z", 3), "a\xe2\x82");
}

TEST(Text, Utf8Validation) {
  // The s suffix keeps the full length, so the string with a NUL inside is checked beyond it.
  for (const std::string& valid : {""s, "plain"s, "\u00e9\u20ac\U0001F600"s, "\U0010FFFF"s, "nul\0inside"s})
    EXPECT_TRUE(is_valid_utf8(valid)) << valid;
  // A sequence that starts correctly but breaks off becomes a single U+FFFD, as e2 82 before "z"
  // does. Where the second byte is already not allowed after the first, each byte is replaced by
  // itself, so e0 80 af gives three.
  const struct {
    const char* name;
    std::string bytes;
    std::string lossy;
  } invalid[] = {
      {"truncated two-byte", "a\xc3", "a\ufffd"},
      {"truncated three-byte", "a\xe2\x82z", "a\ufffdz"},
      {"truncated four-byte", "\xf0\x9f\x98", "\ufffd"},
      {"overlong slash", "\xc0\xaf", "\ufffd\ufffd"},
      {"overlong three-byte", "\xe0\x80\xaf", "\ufffd\ufffd\ufffd"},
      {"surrogate", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},
      {"lone continuation", "\x80x", "\ufffdx"},
      {"byte FF", "\xff", "\ufffd"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_valid_utf8(c.bytes));
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.lossy);
  }
  EXPECT_EQ(to_utf8_lossy("ok \u00e9"), "ok \u00e9");
}

// Surrogates and values past U+10FFFF have no UTF-8 form, so U+FFFD is written for them.
TEST(Text, EncodeScalarValues) {
  const struct {
    char32_t scalar;
    std::string utf8;
  } cases[] = {
      {U'a', "a"}, {0xE9, "\u00e9"}, {0x20AC, "\u20ac"}, {0x1F600, "\U0001F600"},
      {0xD800, "\ufffd"}, {0x110000, "\ufffd"},
  };
  for (const auto& c : cases) {
    // Starts empty for each row because append_utf8 adds to what is there.
    std::string out;
    append_utf8(out, c.scalar);
    EXPECT_EQ(out, c.utf8) << std::hex << static_cast<unsigned>(c.scalar);
  }
}

TEST(Text, ControlCharactersAndAsciiLowercase) {
  for (char32_t c : {0x00, 0x0A, 0x1B, 0x1F, 0x7F, 0x80, 0x85, 0x9F})
    EXPECT_TRUE(is_control(c)) << std::hex << static_cast<unsigned>(c);
  // U+00AD and U+200B are invisible format characters, not controls.
  for (char32_t c : {0x20, 0x7E, 0xA0, 0xAD, 0x2028, 0x200B})
    EXPECT_FALSE(is_control(c)) << std::hex << static_cast<unsigned>(c);

  // Only A to Z are lowered, so the two bytes of the first letter pass through unchanged.
  EXPECT_EQ(ascii_lowercase("\u00c4BC-Xyz 42"), "\u00c4bc-xyz 42");
}

}  // namespace
}  // namespace tovalmie
