/*
 * Checks the fixed list of downloadable models, its exact JSON form, and how a model id becomes a
 * folder path. The expected values are literals, so a changed id, folder name, size or text fails
 * here. The path tests turn an id into a folder only through the catalogue, under a temporary data
 * folder.
 */
#include "model_manager/catalog.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/paths.h"

namespace tovalmie {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(ModelCatalog, TwoEntriesMediumFirstWithTheirFolders) {
  const auto catalog = model_catalog();
  ASSERT_EQ(catalog.size(), 2u);
  EXPECT_EQ(catalog[0].id, "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(catalog[0].filename, "parakeet-v3-int8");
  EXPECT_EQ(catalog[0].sha256, "43d37191602727524a7d8c6da0eef11c4ba24320f5b4730f1a2497befc2efa77");
  EXPECT_EQ(catalog[1].id, "parakeet-tdt-0.6b-v3-quality");
  EXPECT_EQ(catalog[1].filename, "parakeet-v3-fp32");
  // This entry has no archive hash; its files carry one hash each, as the next test checks.
  EXPECT_FALSE(catalog[1].sha256.has_value());
  EXPECT_EQ(catalog[1].name, "Parakeet V3 \xC2\xB7 High quality");
}

TEST(ModelCatalog, FileSetSizesAddUpToTheHighQualityEntry) {
  std::uint64_t sum = 0;
  for (const auto& file : quality_model_files()) {
    sum += file.size;
    // A SHA-256 is 32 bytes, so 64 hex digits.
    EXPECT_EQ(file.sha256.size(), 64u) << file.name;
  }
  // The sum is 2549945622, past the largest signed 32-bit value, 2147483647, hence the 64-bit
  // total.
  EXPECT_EQ(sum, find_model(kQualityModelId)->size_bytes);
  EXPECT_EQ(quality_model_files().back().name, "vocab.txt");
}

TEST(ModelCatalog, JsonFormKeepsFieldOrderAndLeavesOutAbsentKeys) {
  JsonWriter out;
  out.value(model_catalog());
  // The comparison is on the whole text, so field order counts. The second object ends after
  // "is_directory": a missing hash drops the key and is not written as null.
  EXPECT_EQ(out.text(),
            "[{\"id\":\"parakeet-tdt-0.6b-v3\",\"name\":\"Parakeet V3 \xC2\xB7 Medium quality\",\"engine_type\":"
            "\"parakeet\",\"size_bytes\":456000000,\"downloaded\":false,\"is_downloading\":false,\"partial_size\":0,"
            "\"description\":\"Smaller download and lower memory use. Recognition can be less accurate with "
            "accents.\",\"is_custom\":false,\"filename\":\"parakeet-v3-int8\",\"is_directory\":true,\"sha256\":"
            "\"43d37191602727524a7d8c6da0eef11c4ba24320f5b4730f1a2497befc2efa77\"},"
            "{\"id\":\"parakeet-tdt-0.6b-v3-quality\",\"name\":\"Parakeet V3 \xC2\xB7 High quality\",\"engine_type\":"
            "\"parakeet\",\"size_bytes\":2549945622,\"downloaded\":false,\"is_downloading\":false,\"partial_size\":0,"
            "\"description\":\"Recommended for clearer transcription, especially accented speech. Larger "
            "download.\",\"is_custom\":false,\"filename\":\"parakeet-v3-fp32\",\"is_directory\":true}]");
}

TEST(ModelPath, CatalogueIdsMapToTheirFoldersInTheModelsFolder) {
  TempDir temp;
  // Declared after temp, so it is destroyed before the folder it points to.
  ScopedEnv data("XDG_DATA_HOME", temp.path().string());
  EXPECT_EQ(model_path("parakeet-tdt-0.6b-v3").value(), temp / "palvork/models/parakeet-v3-int8");
  EXPECT_EQ(model_path("parakeet-tdt-0.6b-v3-quality").value(), temp / "palvork/models/parakeet-v3-fp32");
}

TEST(ModelPath, RefusesEveryIdOutsideTheCatalogue) {
  // Matching is exact: a folder name, another letter case or one trailing space is refused, just
  // like a path that climbs out.
  for (const std::string id : {"", "..", "../../etc", "/etc/passwd", "a/b", "parakeet-v3-int8",
                               "PARAKEET-TDT-0.6B-V3", "parakeet-tdt-0.6b-v3 "}) {
    const auto path = model_path(id);
    ASSERT_FALSE(path.has_value()) << "id: " << id;
    EXPECT_EQ(path.error(), "Unknown model: " + id);
  }
}

TEST(ModelPath, ExtensionsAreAppendedToTheFolderName) {
  // The extension is given without its dot and added after the whole name. Replacing the extension
  // would turn vocab.txt into vocab.partial and lose the .txt.
  EXPECT_EQ(with_extension_appended("/m/parakeet-v3-int8", kArchivePartialExtension),
            std::filesystem::path("/m/parakeet-v3-int8.tar.gz.partial"));
  EXPECT_EQ(with_extension_appended("/m/vocab.txt", "partial"), std::filesystem::path("/m/vocab.txt.partial"));
}

}  // namespace
}  // namespace tovalmie
