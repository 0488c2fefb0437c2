/*
 * Checks how host names are turned into the download addresses and digests of a ModelSources, and
 * which models can be downloaded with them. The archive hosts decide about Medium and the hub
 * about High quality, independently of each other. An absent host leaves its address out, and
 * download_unavailable then returns a message where it would otherwise return nothing.
 */
#include <gtest/gtest.h>

#include "model_manager/download.h"

namespace tovalmie {
namespace {

// The mirror carries a port, which shows that host text passes into the address with its port
// intact.
const ModelHosts kReleaseHosts{.archive = "models.example.org",
                               .archive_mirror = "mirror.example.net:8443",
                               .hub = "hub.example.com",
                               .hub_owner = "someone"};

TEST(ModelSources, HttpsAddressesAndTheCatalogueDigests) {
  // The switch is not tied to any object, so it is set here explicitly. The address check below
  // then runs under the plain HTTPS rule, whatever ran before.
  set_loopback_plain_http_for_testing(false);
  const ModelSources sources = model_sources_from_hosts(kReleaseHosts);
  ASSERT_EQ(sources.archive_urls.size(), 2u);
  EXPECT_NE(sources.archive_urls[0], sources.archive_urls[1]);
  for (const auto& url : sources.archive_urls) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with("/parakeet-v3-int8.tar.gz")) << url;
    EXPECT_TRUE(check_download_address(url).has_value()) << url;
  }
  EXPECT_EQ(sources.archive_sha256, find_model(kMediumModelId)->sha256);
  EXPECT_TRUE(sources.file_set_base_url.starts_with("https://")) << sources.file_set_base_url;
  // The mirror comes second, after the primary host.
  EXPECT_EQ(sources.archive_urls[1], "https://mirror.example.net:8443/parakeet-v3-int8.tar.gz");
  EXPECT_EQ(sources.file_set_base_url,
            "https://hub.example.com/someone/parakeet-tdt-0.6b-v3-onnx/resolve/8f23f0c03c8761650bdb5b40aaf3e40d2c15f1ce");
  // The file list comes from the catalogue. Index 1 is compared by name and digest to catch a
  // shift in the order.
  ASSERT_EQ(sources.file_set.size(), 5u);
  EXPECT_EQ(sources.file_set[1].name, "encoder-model.onnx.data");
  EXPECT_EQ(sources.file_set[1].sha256, quality_model_files()[1].sha256);
  EXPECT_EQ(sources.limits.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(sources.limits.read_timeout, std::chrono::seconds(30));
  EXPECT_EQ(download_unavailable(sources, kMediumModelId), std::nullopt);
  EXPECT_EQ(download_unavailable(sources, kQualityModelId), std::nullopt);
}

// An empty host gives no address at all, never an address to a stand-in name.
TEST(ModelSources, AnEmptyHostGivesNoAddress) {
  // archive_urls is the expected number of addresses; the two flags say whether each model can be
  // downloaded.
  struct Case {
    const char* label;
    ModelHosts hosts;
    std::size_t archive_urls;
    bool medium_available;
    bool quality_available;
  };
  // Either archive host alone is enough for Medium. In the first case there is none, yet High
  // quality stays available through the hub.
  const Case cases[] = {
      {"source build: no archive hosts", {.hub = "hub.example.com", .hub_owner = "someone"}, 0, false, true},
      {"primary only", {.archive = "models.example.org", .hub = "hub.example.com", .hub_owner = "o"}, 1, true, true},
      {"mirror only", {.archive_mirror = "mirror.example.net", .hub = "hub.example.com", .hub_owner = "o"}, 1, true,
       true},
      {"nothing set", {}, 0, false, false},
  };
  for (const auto& c : cases) {
    const ModelSources sources = model_sources_from_hosts(c.hosts);
    EXPECT_EQ(sources.archive_urls.size(), c.archive_urls) << c.label;
    for (const auto& url : sources.archive_urls) EXPECT_TRUE(url.starts_with("https://")) << c.label << ": " << url;
    // An empty optional means available, hence the negation.
    EXPECT_EQ(!download_unavailable(sources, kMediumModelId), c.medium_available) << c.label;
    EXPECT_EQ(!download_unavailable(sources, kQualityModelId), c.quality_available) << c.label;
  }
  // The whole text is compared here, with the middle dot given as its two UTF-8 bytes.
  EXPECT_EQ(download_unavailable(model_sources_from_hosts({}), kMediumModelId),
            "This build cannot download Parakeet V3 \xC2\xB7 Medium quality: no download address was set when it was "
            "built");
}

}  // namespace
}  // namespace tovalmie
