// The download addresses of the speech models. The hosts are build settings (see
// cmake/modules.cmake); the paths and the pinned revision are fixed here. An empty host
// is one the build does not have: no address is made for it, so nothing is ever asked of
// a name that only stands in for a release's host.
#include <fmt/format.h>

#include "model_manager/download.h"

namespace tovalmie {

namespace {

constexpr std::string_view kArchiveName = "parakeet-v3-int8.tar.gz";
constexpr std::string_view kFileSetRepository = "parakeet-tdt-0.6b-v3-onnx";
constexpr std::string_view kFileSetRevision = "8f23f0c03c8761650bdb5b40aaf3e40d2c15f1ce";

}  // namespace

ModelSources model_sources_from_hosts(const ModelHosts& hosts) {
  ModelSources sources;
  for (const std::string_view host : {hosts.archive, hosts.archive_mirror})
    if (!host.empty()) sources.archive_urls.push_back(fmt::format("https://{}/{}", host, kArchiveName));
  sources.archive_sha256 = find_model(kMediumModelId)->sha256.value_or("");
  if (!hosts.hub.empty())
    sources.file_set_base_url =
        fmt::format("https://{}/{}/{}/resolve/{}", hosts.hub, hosts.hub_owner, kFileSetRepository, kFileSetRevision);
  sources.file_set = quality_model_files();
  return sources;
}

ModelSources default_model_sources() {
  return model_sources_from_hosts(ModelHosts{.archive = TOVALMIE_MODEL_ARCHIVE_HOST,
                                             .archive_mirror = TOVALMIE_MODEL_ARCHIVE_MIRROR_HOST,
                                             .hub = TOVALMIE_MODEL_HUB_HOST,
                                             .hub_owner = TOVALMIE_MODEL_HUB_OWNER});
}

std::optional<std::string> download_unavailable(const ModelSources& sources, std::string_view id) {
  const bool has_address = id == kQualityModelId ? !sources.file_set_base_url.empty() : !sources.archive_urls.empty();
  if (has_address) return std::nullopt;
  const auto entry = find_model(id);
  return fmt::format(kDownloadNotSetUp, entry ? entry->name : std::string(id));
}

}  // namespace tovalmie
