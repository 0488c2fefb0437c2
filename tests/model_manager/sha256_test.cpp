/*
 * Checks the digest of a file as lower-case hex and the comparison of that digest with an expected
 * one. A comparison has three outcomes: equal, different, or an error when the file cannot be
 * read.
 */
#include "model_manager/sha256.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tovalmie {
namespace {

using testing::TempDir;

TEST(FileSha256, KnownDigests) {
  TempDir temp;
  struct Case {
    const char* label;
    std::string content;
    const char* digest;
  };
  // A million bytes make 122 full reads of 8192 and a last one of 576, so a short final read is
  // covered.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Spans several 8 KiB reads and ends mid-read.
      {"a million a", std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    const auto path = temp / c.label;
    std::ofstream(path, std::ios::binary) << c.content;
    // A failed read turns into the text "error" and shows up as an ordinary mismatch under the
    // case's label.
    EXPECT_EQ(file_sha256_hex(path).value_or("error"), c.digest) << c.label;
    EXPECT_EQ(verify_file_sha256(path, c.digest), true) << c.label;
  }
}

TEST(FileSha256, ComparesByteForByte) {
  TempDir temp;
  std::ofstream(temp / "f", std::ios::binary) << "abc";
  // This is the right digest in upper case. Letter case is not evened out, so expected digests
  // have to be written in lower case.
  EXPECT_EQ(verify_file_sha256(temp / "f", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"), false);
  EXPECT_EQ(verify_file_sha256(temp / "f", ""), false);
}

TEST(FileSha256, UnreadableFilesGiveTheOsError) {
  TempDir temp;
  EXPECT_EQ(file_sha256_hex(temp / "missing").error(), "No such file or directory (os error 2)");
  // A folder gives an error and not false, so callers can tell unreadable from different.
  EXPECT_EQ(verify_file_sha256(temp.path(), "x").error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace tovalmie
