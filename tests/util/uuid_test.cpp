/*
 * Checks random ids and strings for their shape and for the spread of their characters. Both tests
 * draw so often that a character missing from the results points to a faulty generator, not to bad
 * luck.
 */
#include "util/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "util/random.h"

namespace tovalmie {
namespace {

TEST(Uuid, VersionFourShapeAndUniqueness) {
  // Version nibble 4, variant bits 10 (8, 9, a or b), lower-case hex.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    // Position 19 is the first digit of the fourth group, after 16 digits and three hyphens, and
    // holds the variant bits.
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

TEST(Random, AlphanumericDrawsFromAllSixtyTwo) {
  std::set<char> used;
  // 200 strings of 62 make 12400 draws, about 200 for each character.
  for (int i = 0; i < 200; ++i) {
    const std::string s = random_alphanumeric(62);
    ASSERT_EQ(s.size(), 62u);
    for (char c : s) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
      used.insert(c);
    }
  }
  EXPECT_EQ(used.size(), 62u);
}

}  // namespace
}  // namespace tovalmie
