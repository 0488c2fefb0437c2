/*
 * Packs small tar.gz archives, extracts them and checks what is left on disk. Entries are unpacked
 * into a ".extracting" folder beside the target, and the target appears only when all of them were
 * accepted. Success removes both the archive and that folder; a refused entry leaves both in
 * place.
 */
#include "model_manager/extract.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_archive.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using testing::TarType;
using testing::TempDir;

// Every path below `root`, relative, folders ending in "/".
std::set<std::string> tree(const fs::path& root) {
  // A set, because folder iteration has no fixed order.
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    auto rel = fs::relative(entry.path(), root).string();
    out.insert(entry.is_directory() ? rel + "/" : rel);
  }
  return out;
}

class ExtractArchive : public ::testing::Test {
 protected:
  // Writes the archive anew on each call, which is needed because a successful extraction deletes
  // it.
  std::expected<void, std::string> extract(const std::vector<TarEntry>& entries) {
    testing::write_tar_gz(archive, entries);
    return extract_model_archive(archive, target);
  }

  TempDir temp;
  fs::path archive = temp / "parakeet-v3-int8.tar.gz.partial";
  fs::path target = temp / "parakeet-v3-int8";
  // Never passed to the extractor, which forms this path itself; the tests only look at it.
  fs::path extracting = temp / "parakeet-v3-int8.extracting";
};

// A single top folder is stripped, so model/encoder.onnx is installed as encoder.onnx. With two
// top folders, or none, the paths stay as packed.
TEST_F(ExtractArchive, TopLevelLayouts) {
  struct Case {
    const char* label;
    std::vector<TarEntry> entries;
    std::set<std::string> installed;
  };
  const std::vector<Case> cases = {
      {"one top folder",
       {{"model/", TarType::Folder}, {"model/encoder.onnx", TarType::File, "enc"}, {"model/vocab.txt", TarType::File, "v"}},
       {"encoder.onnx", "vocab.txt"}},
      {"one folder plus a file: the file is dropped",
       {{"model/encoder.onnx", TarType::File, "enc"}, {"README", TarType::File, "r"}},
       {"encoder.onnx"}},
      {"two folders: everything",
       {{"a/x", TarType::File, "1"}, {"b/y", TarType::File, "2"}},
       {"a/", "a/x", "b/", "b/y"}},
      {"files only: everything", {{"x", TarType::File, "1"}, {"./y", TarType::File, "2"}}, {"x", "y"}},
  };
  for (const auto& c : cases) {
    fs::create_directories(target / "old");  // an earlier model folder is replaced whole
    ASSERT_TRUE(extract(c.entries).has_value()) << c.label;
    EXPECT_EQ(tree(target), c.installed) << c.label;
    EXPECT_FALSE(fs::exists(extracting)) << c.label;
    EXPECT_FALSE(fs::exists(archive)) << c.label;
    fs::remove_all(target);
  }
}

TEST_F(ExtractArchive, UnsafeEntriesFailAndWriteNothingOutside) {
  struct Case {
    const char* label;
    TarEntry entry;
  };
  // Links are refused whatever they point to: the hard link names a file inside the same archive
  // and still fails. For links, the fourth field is the link's target.
  const std::vector<Case> cases = {
      {"dot-dot", {"model/../../escaped", TarType::File, "x"}},
      {"leading dot-dot", {"../escaped", TarType::File, "x"}},
      {"absolute", {(temp / "escaped").string(), TarType::File, "x"}},
      {"symbolic link", {"model/link", TarType::Symlink, "", "/etc"}},
      {"hard link", {"model/hard", TarType::Hardlink, "", "model/encoder.onnx"}},
      {"device", {"model/null", TarType::CharDevice}},
      {"fifo", {"model/pipe", TarType::Fifo}},
  };
  for (const auto& c : cases) {
    // A good entry comes first, so the refusal happens after something was already unpacked. The
    // missing target then shows that nothing is installed halfway.
    const auto result = extract({{"model/encoder.onnx", TarType::File, "enc"}, c.entry});
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error(), "Tar entry contains unsafe path: " + c.entry.path) << c.label;
    EXPECT_FALSE(fs::exists(target)) << c.label;
    EXPECT_TRUE(fs::exists(archive)) << c.label;  // kept for the next attempt
    EXPECT_TRUE(fs::exists(extracting)) << c.label;  // left for the next run to remove
    EXPECT_FALSE(fs::exists(temp / "escaped")) << c.label;
    // This check follows links, and /etc exists, so it would be true if the link had been made.
    EXPECT_FALSE(fs::exists(extracting / "model" / "link")) << c.label;
  }
}

TEST_F(ExtractArchive, ModesAreMaskedAndOwnersNotRestored) {
  // 04777 is set-user-id plus full access for everyone. Restored as packed, it would leave 04000
  // under the first mask below and 0111 under the second.
  ASSERT_TRUE(extract({{"model/tool", TarType::File, "x", "", 04777}, {"model/sub/", TarType::Folder, "", "", 0700}})
                  .has_value());
  struct stat info{};
  ASSERT_EQ(::stat((target / "tool").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07000, 0u);  // no set-id bits
  EXPECT_EQ(info.st_mode & 0111, 0u);   // nothing executable
  EXPECT_EQ(info.st_uid, ::getuid());
  ASSERT_EQ(::stat((target / "sub").c_str(), &info), 0);
  // The owner must keep full access to a folder, or files could not be placed in it or read from
  // it.
  EXPECT_EQ(info.st_mode & 0700, 0700u);
}

TEST_F(ExtractArchive, CompressionBombIsRefused) {
  // 4 MiB of zeros packs into a few KiB, far past the cap for such an archive.
  const auto result = extract({{"model/zeros", TarType::File, std::string(4u << 20, '\0')}});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("refusing to extract"), std::string::npos) << result.error();
  EXPECT_FALSE(fs::exists(target));
  // The cap for an archive of the Medium model's size, 456 MB, must itself stay below 10 GB.
  EXPECT_LT(max_unpacked_size(456'000'000), 10'000'000'000u);
}

TEST_F(ExtractArchive, DamagedArchiveGivesTheReaderText) {
  // Written directly, since extract() would make a valid archive. The temporary stream closes at
  // the end of this statement, so the bytes are on disk before the extractor opens the file.
  std::ofstream(archive, std::ios::binary) << "this is not gzip";
  const auto result = extract_model_archive(archive, target);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(ExtractArchive, LeftoverExtractionFolderIsReplaced) {
  fs::create_directories(extracting / "stale" / "deep");
  ASSERT_TRUE(extract({{"model/vocab.txt", TarType::File, "v"}}).has_value());
  // Had the leftover been kept, "stale" and "model" would be two top folders, and the result would
  // be stale/ and model/vocab.txt instead of vocab.txt alone.
  EXPECT_EQ(tree(target), std::set<std::string>{"vocab.txt"});
}

}  // namespace
}  // namespace tovalmie
