// The fixed catalogue of the two speech models and where each one lives on disk.
//
// Both models are Parakeet TDT 0.6B V3 in ONNX form: the Medium entry (int8 weights)
// comes as one gzip-compressed tar archive, the High-quality entry (fp32 weights) as five
// separate files. A model counts as installed exactly when its folder path exists, whatever
// kind of entry it is.
//
// Names a download leaves beside a model folder F in the models folder:
//   F                    the installed model (folder)
//   F.tar.gz.partial     unfinished archive download (file)
//   F.extracting         archive being unpacked (folder)
//   F.downloading        files of an unfinished multi-file download (folder)
//
// Everything here is pure or reads the environment only; any thread may call it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalmie {

class JsonWriter;

inline constexpr std::string_view kMediumModelId = "parakeet-tdt-0.6b-v3";
inline constexpr std::string_view kQualityModelId = "parakeet-tdt-0.6b-v3-quality";

// Extensions given to a model folder's path (a dot and the extension are appended).
inline constexpr std::string_view kArchivePartialExtension = "tar.gz.partial";
inline constexpr std::string_view kExtractingExtension = "extracting";
inline constexpr std::string_view kStagingExtension = "downloading";

// One catalogue entry; also one element of the "list_models" reply. The three state
// fields are false, false and 0 in the catalogue itself; only "list_models" fills them.
struct ModelInfo {
  std::string id{};
  std::string name{};
  std::string engine_type = "parakeet";
  std::uint64_t size_bytes = 0;
  bool downloaded = false;
  bool is_downloading = false;
  std::uint64_t partial_size = 0;
  std::string description{};
  bool is_custom = false;
  std::optional<std::string> filename{};  // the model folder's name in the models folder
  bool is_directory = true;
  std::optional<std::string> sha256{};  // digest of the single download file, lower-case hex
  // Filled by "list_models" only: why this build cannot download the model (it has no
  // address for it); absent whenever it can.
  std::optional<std::string> download_unavailable{};
};

// Keys in field order; `filename`, `sha256` and `download_unavailable` are left out when
// absent.
void write_json(JsonWriter& out, const ModelInfo& model);

// One file of the High-quality model.
struct ModelFile {
  std::string name{};
  std::uint64_t size = 0;
  std::string sha256{};  // 64 lower-case hexadecimal digits
};

// A fresh copy of the two entries, Medium first.
std::vector<ModelInfo> model_catalog();

// The catalogue entry with this id, or none.
std::optional<ModelInfo> find_model(std::string_view id);

// The five files of the High-quality model, in download order; their sizes add up to
// that entry's `size_bytes`.
std::vector<ModelFile> quality_model_files();

// The model folder of a catalogue id: the models folder joined with the entry's
// `filename`. Any other id is refused ("Unknown model: {id}"), so no caller can turn an
// id into a path outside the models folder.
std::expected<std::filesystem::path, std::string> model_path(std::string_view id);

// `path` with a dot and `extension` appended to its last component:
// ".../parakeet-v3-int8" + "extracting" -> ".../parakeet-v3-int8.extracting".
std::filesystem::path with_extension_appended(const std::filesystem::path& path, std::string_view extension);

}  // namespace tovalmie
