// The bodies of the model commands. The command layer decodes the arguments, calls these
// and answers the page with their results.
//
//   "list_models"            main thread  -> `list_models`, a JSON array of `ModelInfo`
//   "download_model" {id}    worker       -> `download_model`, reply null or the failure text
//   "cancel_model_download"  main thread  -> `cancel_model_download`, reply a boolean
//
// None of them needs a lock of the caller's; the registry takes its own mutex for each
// lookup. `download_model` blocks until the download, the check and the installation are
// over, so it must run on a worker thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.h"
#include "model_manager/catalog.h"
#include "model_manager/download.h"
#include "model_manager/registry.h"

namespace tovalmie {

inline constexpr std::string_view kModelDownloadProgressEvent = "model-download-progress";
inline constexpr std::string_view kCompleteEvent = "model-download-complete";

// The catalogue with its state filled in: `downloaded` (the model folder exists, links
// followed), `is_downloading` (registered) and `partial_size` (bytes of an unfinished
// download on disk: the archive's partial file, or the regular files directly inside the
// staging folder of the file set), and `download_unavailable` for a model that is not
// installed and that `sources` has no address for. Never fails; reads no file contents.
std::vector<ModelInfo> model_states(const DownloadRegistry& registry,
                                    const ModelSources& sources = default_model_sources());

// "list_models": the JSON array of `model_states`.
std::string list_models(const DownloadRegistry& registry, const ModelSources& sources = default_model_sources());

// "download_model": downloads and installs catalogue model `id`, then sends
// "model-download-complete" with the id (also when it was installed already). The reply
// is null on success.
std::expected<void, std::string> download_model(const Shell& shell, DownloadRegistry& registry, std::string_view id,
                                                const ModelSources& sources = default_model_sources());

// Sends "model-download-progress" {downloaded, id, total}; a failure to send is ignored.
void emit_model_download_progress(const Shell& shell, std::string_view id, std::uint64_t downloaded,
                                  std::uint64_t total);

// "cancel_model_download": true when a download of `id` was registered and is now asked
// to stop. Returns at once.
bool cancel_model_download(const DownloadRegistry& registry, std::string_view id);

}  // namespace tovalmie
