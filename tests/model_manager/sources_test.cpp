#include <gtest/gtest.h>

#include "model_manager/download.h"

namespace tovalmie {
namespace {

TEST(DefaultModelSources, HttpsAddressesAndTheCatalogueDigests) {
  set_loopback_plain_http_for_testing(false);
  const ModelSources sources = default_model_sources();
  ASSERT_EQ(sources.archive_urls.size(), 2u);
  EXPECT_NE(sources.archive_urls[0], sources.archive_urls[1]);
  for (const auto& url : sources.archive_urls) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with("/parakeet-v3-int8.tar.gz")) << url;
    EXPECT_TRUE(check_download_address(url).has_value()) << url;
  }
  EXPECT_EQ(sources.archive_sha256, find_model(kMediumModelId)->sha256);
  EXPECT_TRUE(sources.file_set_base_url.starts_with("https://")) << sources.file_set_base_url;
  EXPECT_TRUE(sources.file_set_base_url.ends_with(
      "/parakeet-tdt-0.6b-v3-onnx/resolve/8f23f0c03c8761650bdb5b40aaf3e40d2c15f1ce"))
      << sources.file_set_base_url;
  ASSERT_EQ(sources.file_set.size(), 5u);
  EXPECT_EQ(sources.file_set[1].name, "encoder-model.onnx.data");
  EXPECT_EQ(sources.file_set[1].sha256, quality_model_files()[1].sha256);
  EXPECT_EQ(sources.limits.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(sources.limits.read_timeout, std::chrono::seconds(30));
}

}  // namespace
}  // namespace tovalmie
