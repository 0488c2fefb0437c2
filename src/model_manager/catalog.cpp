/*
 * Describes the speech models as constant data and answers questions about them. `model_path` goes
 * through `find_model`, so an id leads to a folder only by way of a catalogue entry, and
 * `with_extension_appended` derives the names of download leftovers from that folder. Nothing is
 * cached: each lookup builds the catalogue anew.
 */
#include "model_manager/catalog.h"

#include "util/json.h"
#include "util/paths.h"

namespace tovalmie {

namespace {

// Installed models are recognised by these folder names, so changing one would make an existing
// installation look absent.
constexpr std::string_view kMediumFolder = "parakeet-v3-int8";
constexpr std::string_view kQualityFolder = "parakeet-v3-fp32";

// Digest of the archive "parakeet-v3-int8.tar.gz".
constexpr std::string_view kMediumArchiveSha256 = "43d37191602727524a7d8c6da0eef11c4ba24320f5b4730f1a2497befc2efa77";

}  // namespace

std::vector<ModelInfo> model_catalog() {
  std::vector<ModelInfo> catalog;
  catalog.push_back(ModelInfo{
      .id = std::string(kMediumModelId),
      .name = "Parakeet V3 \u00b7 Medium quality",
      .size_bytes = 456000000,
      .description = "Smaller download and lower memory use. Recognition can be less accurate with accents.",
      .filename = std::string(kMediumFolder),
      .sha256 = std::string(kMediumArchiveSha256),
  });
  // No `sha256` here: this model has no single download file, and each of its files has its own
  // digest in `quality_model_files`.
  catalog.push_back(ModelInfo{
      .id = std::string(kQualityModelId),
      .name = "Parakeet V3 \u00b7 High quality",
      .size_bytes = 2549945622,
      .description = "Recommended for clearer transcription, especially accented speech. Larger download.",
      .filename = std::string(kQualityFolder),
  });
  return catalog;
}

std::optional<ModelInfo> find_model(std::string_view id) {
  // The loop runs over a temporary copy of the catalogue, which is why the match can be moved out.
  for (auto& entry : model_catalog())
    if (entry.id == id) return std::move(entry);
  return std::nullopt;
}

// The sizes add up to 2549945622, the entry's `size_bytes`; a changed file needs both numbers
// updated.
std::vector<ModelFile> quality_model_files() {
  return {
      {"encoder-model.onnx", 41770866, "98a74b21b4cc0017c1e7030319a4a96f4a9506e50f0708f3a516d02a77c96bb1"},
      {"encoder-model.onnx.data", 2435420160, "9a22d372c51455c34f13405da2520baefb7125bd16981397561423ed32d24f36"},
      {"decoder_joint-model.onnx", 72520893, "e978ddf6688527182c10fde2eb4b83068421648985ef23f7a86be732be8706c1"},
      {"nemo128.onnx", 139764, "a9fde1486ebfcc08f328d75ad4610c67835fea58c73ba57e3209a6f6cf019e9f"},
      {"vocab.txt", 93939, "d58544679ea4bc6ac563d1f545eb7d474bd6cfa467f0a6e2c1dc1c7d37e3c35d"},
  };
}

std::expected<std::filesystem::path, std::string> model_path(std::string_view id) {
  const auto entry = find_model(id);
  // Only catalogue ids map to folders: an id from the page never becomes a path.
  if (!entry || !entry->filename) return std::unexpected("Unknown model: " + std::string(id));
  // The id and the folder name differ: "parakeet-tdt-0.6b-v3" leads to "parakeet-v3-int8".
  return models_dir() / *entry->filename;
}

std::filesystem::path with_extension_appended(const std::filesystem::path& path, std::string_view extension) {
  std::filesystem::path out = path;
  // `+=` extends the last component, whereas `/=` would start a new one inside the folder.
  out += ".";
  out += std::string(extension);
  return out;
}

void write_json(JsonWriter& out, const ModelInfo& model) {
  out.begin_object()
      .field("id", model.id)
      .field("name", model.name)
      .field("engine_type", model.engine_type)
      .field("size_bytes", model.size_bytes)
      .field("downloaded", model.downloaded)
      .field("is_downloading", model.is_downloading)
      .field("partial_size", model.partial_size)
      .field("description", model.description)
      .field("is_custom", model.is_custom);
  // Absent values leave their key out instead of writing null. The chain is split here so that the
  // optional keys keep their place in the order.
  if (model.filename) out.field("filename", *model.filename);
  out.field("is_directory", model.is_directory);
  if (model.sha256) out.field("sha256", *model.sha256);
  if (model.download_unavailable) out.field("download_unavailable", *model.download_unavailable);
  out.end_object();
}

}  // namespace tovalmie
