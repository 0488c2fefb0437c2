/*
 * Checks what the model list reports for each model, working from files laid out in a temporary
 * data folder and from entries in a download registry. The tests change the disk, the registry or
 * the sources, then ask again, since the state is worked out afresh on each call. Some look at the
 * ModelInfo values and others at the JSON reply built from the same inputs. No test here transfers
 * anything.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/models.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/paths.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class ListModels : public ::testing::Test {
 protected:
  ListModels() { fs::create_directories(models); }
  void write(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  }
  // Each call refills states, which ends the life of references returned earlier. Use the result
  // within one expression and do not hold it across a call to medium() or quality(). Medium is
  // entry 0 and High quality entry 1.
  const ModelInfo& medium() { return (states = model_states(registry, release))[0]; }
  const ModelInfo& quality() { return (states = model_states(registry, release))[1]; }
  std::string list() { return list_models(registry, release); }

  // The order of these members matters: the folder must exist before the variable points to it,
  // and the variable must be set before models_dir() is called.
  TempDir temp;
  ScopedEnv data{"XDG_DATA_HOME", temp.path().string()};
  fs::path models = models_dir();
  DownloadRegistry registry;
  std::vector<ModelInfo> states;
  // A release build's sources: every model has an address.
  ModelSources release = model_sources_from_hosts(
      {.archive = "models.example.org", .archive_mirror = "mirror.example.org", .hub = "hub.example.org", .hub_owner = "o"});
};

TEST_F(ListModels, NothingInstalledReplyMatchesTheCatalogue) {
  JsonWriter expected;
  expected.value(model_catalog());
  EXPECT_EQ(list(), expected.text());
  // The search begins at the first "-quality" in the reply, so it shows that no sha256 key follows
  // the High quality id.
  EXPECT_EQ(list().find("sha256", list().find("-quality")), std::string::npos);
}

// Without the archive hosts the Medium entry says why it cannot be downloaded, until it
// is installed some other way; High quality, which has its address, says nothing.
TEST_F(ListModels, AModelWithoutAnAddressSaysThisBuildCannotDownloadIt) {
  release.archive_urls.clear();
  EXPECT_EQ(medium().download_unavailable, download_unavailable(release, kMediumModelId));
  // The two escaped bytes are the middle dot in UTF-8. Only the start of the message is compared
  // here, as its full text is covered by the sources tests.
  EXPECT_NE(list_models(registry, release).find(",\"download_unavailable\":\"This build cannot download Parakeet V3 "
                                                "\xC2\xB7 Medium quality: "),
            std::string::npos);
  EXPECT_EQ(quality().download_unavailable, std::nullopt);
  // An empty folder with the right name is enough to count as installed, and that alone clears the
  // message.
  fs::create_directory(models / "parakeet-v3-int8");
  EXPECT_EQ(medium().download_unavailable, std::nullopt);
}

TEST_F(ListModels, AnyEntryNamedLikeTheFolderCountsAsDownloaded) {
  fs::create_directory(models / "parakeet-v3-fp32");
  EXPECT_TRUE(quality().downloaded);
  EXPECT_FALSE(medium().downloaded);
  fs::remove(models / "parakeet-v3-fp32");
  // An empty plain file takes the folder's place and still counts, because only the presence of
  // the name is looked at.
  write(models / "parakeet-v3-fp32", 0);
  EXPECT_TRUE(quality().downloaded);
  // A link is followed: a dangling one is no model.
  fs::create_symlink(temp / "nowhere", models / "parakeet-v3-int8");
  EXPECT_FALSE(medium().downloaded);
}

TEST_F(ListModels, QualityPartialSizeCountsRegularFilesDirectlyInStaging) {
  const fs::path staging = models / "parakeet-v3-fp32.downloading";
  write(staging / "encoder-model.onnx", 4177);
  write(staging / "encoder-model.onnx.data.partial", 1000);
  write(staging / "sub" / "deeper.bin", 500);  // inside a sub-folder: not counted
  write(temp / "big.bin", 9000);
  fs::create_symlink(temp / "big.bin", staging / "link.bin");  // a link: not followed
  // Finished and partial files both count, giving 5177. The 500 bytes in the sub-folder and the
  // 9000 behind the link are left out.
  EXPECT_EQ(quality().partial_size, 4177u + 1000u);
  EXPECT_EQ(medium().partial_size, 0u);
}

TEST_F(ListModels, MediumPartialSizeIsTheArchivePartialFile) {
  // Medium comes as one archive, so its partial size is that of a single file beside the model
  // folders and not the sum of a staging folder.
  write(models / "parakeet-v3-int8.tar.gz.partial", 10'000);
  EXPECT_EQ(medium().partial_size, 10'000u);
  EXPECT_FALSE(medium().is_downloading);
  EXPECT_EQ(quality().partial_size, 0u);
}

TEST_F(ListModels, IsDownloadingFollowsTheRegistry) {
  // Registering is all it takes; no transfer runs and nothing is on disk, so partial_size stays 0
  // in the reply below.
  register_download(registry, "parakeet-tdt-0.6b-v3-quality");
  EXPECT_TRUE(quality().is_downloading);
  EXPECT_FALSE(medium().is_downloading);
  // One long substring fixes the order of the keys as well as their values, with the size written
  // as a plain whole number.
  EXPECT_NE(list().find("\"id\":\"parakeet-tdt-0.6b-v3-quality\",\"name\":\"Parakeet V3 \xC2\xB7 High "
                                       "quality\",\"engine_type\":\"parakeet\",\"size_bytes\":2549945622,"
                                       "\"downloaded\":false,\"is_downloading\":true,\"partial_size\":0"),
            std::string::npos);
  unregister_download(registry, "parakeet-tdt-0.6b-v3-quality");
  EXPECT_FALSE(quality().is_downloading);
}

TEST_F(ListModels, CancelCommandAnswersWhetherADownloadWasAsked) {
  EXPECT_FALSE(cancel_model_download(registry, "parakeet-tdt-0.6b-v3"));
  const CancelFlag flag = register_download(registry, "parakeet-tdt-0.6b-v3");
  EXPECT_TRUE(cancel_model_download(registry, "parakeet-tdt-0.6b-v3"));
  // Cancelling only sets the flag shared with whoever registered. Stopping is left to the holder
  // of that flag.
  EXPECT_TRUE(flag->load());
}

}  // namespace
}  // namespace tovalmie
