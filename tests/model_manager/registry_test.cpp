/*
 * Tests the registry that maps an id to the cancel flag of its running download, and the cleanup
 * that consults it. Registering hands out a shared flag, a cancel request sets it, and
 * unregistering frees the id. The cleanup deletes leftover extraction folders in the models folder
 * unless the registry holds their name, so an extraction has to be registered for as long as its
 * folder must survive.
 */
#include "model_manager/registry.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/paths.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(DownloadRegistry, RegisterCancelAndUnregister) {
  DownloadRegistry registry;
  EXPECT_FALSE(request_download_cancel(registry, "parakeet-tdt-0.6b-v3"));
  const CancelFlag first = register_download(registry, "parakeet-tdt-0.6b-v3");
  EXPECT_TRUE(download_in_progress(registry, "parakeet-tdt-0.6b-v3"));
  // Ids are compared whole: the registered id is a prefix of this one, yet it does not match.
  EXPECT_FALSE(download_in_progress(registry, "parakeet-tdt-0.6b-v3-quality"));

  // Registering again replaces the flag; a cancel then reaches only the new one.
  const CancelFlag second = register_download(registry, "parakeet-tdt-0.6b-v3");
  EXPECT_TRUE(request_download_cancel(registry, "parakeet-tdt-0.6b-v3"));
  EXPECT_FALSE(first->load());
  EXPECT_TRUE(second->load());

  unregister_download(registry, "parakeet-tdt-0.6b-v3");
  EXPECT_FALSE(download_in_progress(registry, "parakeet-tdt-0.6b-v3"));
  EXPECT_FALSE(request_download_cancel(registry, "parakeet-tdt-0.6b-v3"));
  unregister_download(registry, "parakeet-tdt-0.6b-v3");  // absent: nothing happens
}

TEST(DownloadRegistry, RegisterIfFreeNeverHandsOutASecondFlag) {
  DownloadRegistry registry;
  // Unlike register_download, this call returns null when the id is taken and leaves the present
  // holder's flag in place.
  const CancelFlag first = register_download_if_free(registry, "speaker-detection");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(register_download_if_free(registry, "speaker-detection"), nullptr);
  EXPECT_TRUE(request_download_cancel(registry, "speaker-detection"));
  // The refused second call did not replace the entry, so the cancel still reaches the first flag.
  EXPECT_TRUE(first->load());
  unregister_download(registry, "speaker-detection");
  EXPECT_NE(register_download_if_free(registry, "speaker-detection"), nullptr);
}

class OrphanCleanup : public ::testing::Test {
 protected:
  OrphanCleanup() { fs::create_directories(models); }
  // The inner folder makes each one non-empty, so a removal that is not recursive would fail.
  void make_folder(const std::string& name) { fs::create_directories(models / name / "inner"); }
  void make_file(const std::string& name) { std::ofstream(models / name) << "x"; }
  // Looks at the entry itself and does not follow links, so a link would count as present even if
  // its target had been deleted.
  bool present(const std::string& name) const { return fs::exists(fs::symlink_status(models / name)); }

  TempDir temp;
  ScopedEnv data{"XDG_DATA_HOME", temp.path().string()};
  fs::path models = models_dir();
};

TEST_F(OrphanCleanup, RemovesOnlyUnregisteredExtractionFolders) {
  make_folder("parakeet-v3-int8.extracting");
  make_folder("parakeet-v3-fp32.extracting");  // registered below: a running extraction
  // A plain file with the right suffix must stay, as only real folders are candidates.
  make_file("other.extracting");
  make_file("parakeet-v3-int8.tar.gz.partial");
  make_folder("parakeet-v3-fp32.downloading");
  make_folder(".extracting");  // too short to name a model
  make_folder("parakeet-v3-int8");
  fs::create_directories(temp / "outside");
  std::ofstream(temp / "outside" / "keep.txt") << "keep";
  // Following this link would delete data outside the models folder. Both the link and the file
  // behind it must survive.
  fs::create_directory_symlink(temp / "outside", models / "link.extracting");

  DownloadRegistry registry;
  // The key is the folder name without ".extracting", which here is not the model id used in the
  // tests above.
  register_download(registry, "parakeet-v3-fp32");
  remove_orphan_extraction_folders(registry);

  struct Case {
    const char* name;
    bool kept;
  };
  // Only the first entry, a real folder with a non-empty name and no registration, is expected to
  // go.
  for (const Case& c : {Case{"parakeet-v3-int8.extracting", false}, Case{"parakeet-v3-fp32.extracting", true},
                        Case{"other.extracting", true}, Case{"parakeet-v3-int8.tar.gz.partial", true},
                        Case{"parakeet-v3-fp32.downloading", true}, Case{".extracting", true},
                        Case{"parakeet-v3-int8", true}, Case{"link.extracting", true}}) {
    EXPECT_EQ(present(c.name), c.kept) << c.name;
  }
  EXPECT_TRUE(fs::exists(temp / "outside" / "keep.txt"));
}

TEST_F(OrphanCleanup, MissingModelsFolderIsNotAnError) {
  fs::remove_all(models);
  DownloadRegistry registry;
  remove_orphan_extraction_folders(registry);
  // The cleanup must not create the folder as a side effect either.
  EXPECT_FALSE(fs::exists(models));
}

}  // namespace
}  // namespace tovalmie
