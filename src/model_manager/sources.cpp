// The download addresses of the speech models. The hosts are build settings (see
// cmake/modules.cmake); the paths and the pinned revision are fixed here.
#include <fmt/format.h>

#include "model_manager/download.h"

namespace tovalmie {

namespace {

constexpr std::string_view kArchiveName = "parakeet-v3-int8.tar.gz";
constexpr std::string_view kFileSetRepository = "parakeet-tdt-0.6b-v3-onnx";
constexpr std::string_view kFileSetRevision = "8f23f0c03c8761650bdb5b40aaf3e40d2c15f1ce";

}  // namespace

ModelSources default_model_sources() {
  ModelSources sources;
  sources.archive_urls = {
      fmt::format("https://{}/{}", TOVALMIE_MODEL_ARCHIVE_HOST, kArchiveName),
      fmt::format("https://{}/{}", TOVALMIE_MODEL_ARCHIVE_MIRROR_HOST, kArchiveName),
  };
  sources.archive_sha256 = find_model(kMediumModelId)->sha256.value_or("");
  sources.file_set_base_url = fmt::format("https://{}/{}/{}/resolve/{}", TOVALMIE_MODEL_HUB_HOST,
                                          TOVALMIE_MODEL_HUB_OWNER, kFileSetRepository, kFileSetRevision);
  sources.file_set = quality_model_files();
  return sources;
}

}  // namespace tovalmie
