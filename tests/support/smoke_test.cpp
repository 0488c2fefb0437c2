/*
 * Asserts nothing, so it passes once the test program builds, links and starts.
 */
#include <gtest/gtest.h>

TEST(Build, LinksTheCore) { SUCCEED(); }
