#include "app/commands/models.h"

#include <filesystem>
#include <system_error>

#include "app/commands/area.h"
#include "app/selection.h"
#include "app/update_checker.h"
#include "util/json.h"
#include "util/log.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

// Sum of the regular files directly inside `folder`; anything that cannot be read, a
// sub-folder or a link (not followed) adds 0, and a folder that cannot be listed gives 0.
std::uint64_t staged_bytes(const fs::path& folder) {
  std::uint64_t sum = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!fs::is_regular_file(it->symlink_status(entry_ec)) || entry_ec) continue;
    const auto size = fs::file_size(it->path(), entry_ec);
    if (!entry_ec) sum += size;
  }
  return sum;
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

std::vector<ModelInfo> model_states(const DownloadRegistry& registry, const ModelSources& sources) {
  auto models = model_catalog();
  for (auto& model : models) {
    const auto folder = model_path(model.id);
    if (!folder) continue;  // every catalogue id has a folder
    std::error_code ec;
    model.downloaded = fs::exists(*folder, ec);
    model.is_downloading = download_in_progress(registry, model.id);
    model.partial_size = model.id == kQualityModelId
                             ? staged_bytes(with_extension_appended(*folder, kStagingExtension))
                             : file_size_or_zero(with_extension_appended(*folder, kArchivePartialExtension));
    if (!model.downloaded) model.download_unavailable = download_unavailable(sources, model.id);
  }
  return models;
}

std::string list_models(const DownloadRegistry& registry, const ModelSources& sources) {
  JsonWriter out;
  out.value(model_states(registry, sources));
  return out.take();
}

void emit_model_download_progress(const Shell& shell, std::string_view id, std::uint64_t downloaded,
                                  std::uint64_t total) {
  if (!shell.emit) return;
  JsonWriter payload;
  payload.begin_object().field("downloaded", downloaded).field("id", id).field("total", total).end_object();
  // No main window means no events; the download goes on regardless.
  (void)shell.emit(kModelDownloadProgressEvent, payload.text());
}

std::expected<void, std::string> download_model(const Shell& shell, DownloadRegistry& registry, std::string_view id,
                                                const ModelSources& sources) {
  const auto progress = [&](std::uint64_t downloaded, std::uint64_t total) {
    emit_model_download_progress(shell, id, downloaded, total);
  };
  if (auto done = download_model_files(registry, id, sources, progress); !done) {
    // The page shows the failure; the log keeps its cause for whoever looks later.
    if (done.error() != kDownloadCancelled)
      log_error(kLogModelManager, "Model download failed for {}: {}", id, done.error());
    return done;
  }
  if (shell.emit) {
    JsonWriter payload;
    payload.value(id);
    // No main window means no event; the reply stays the same.
    (void)shell.emit(kCompleteEvent, payload.text());
  }
  return {};
}

bool cancel_model_download(const DownloadRegistry& registry, std::string_view id) {
  return request_download_cancel(registry, id);
}

namespace {

using K = ArgKind;

CommandReply list_models_command(const CommandContext& context, const CommandArgs&) {
  return list_models(*context.download_registry, context.model_sources);
}

// Null once the model is installed; the failure text otherwise.
CommandReply download_model_command(const CommandContext& context, const CommandArgs& args) {
  return null_reply(download_model(context.shell, *context.download_registry, args.text("id"), context.model_sources));
}

CommandReply cancel_model_download_command(const CommandContext& context, const CommandArgs& args) {
  return json_reply(cancel_model_download(*context.download_registry, args.text("id")));
}

CommandReply set_model_command(const CommandContext& context, const CommandArgs& args) {
  return null_reply(set_model(*context.state, context.shell, args.text("model"), args.optional_text("engineType")));
}

CommandReply get_update_status_command(const CommandContext&, const CommandArgs&) { return get_update_status(); }

CommandReply force_check_update_command(const CommandContext&, const CommandArgs&) { return force_check_update(); }

}  // namespace

AreaCommands model_commands() {
  return {
      // Reads the status file the last check left.
      {main_row("get_update_status"), get_update_status_command},
      // Asks the release endpoint, which may take its 10 s time-out.
      {task_row("force_check_update"), force_check_update_command},
      // Looks at the model folders: no file is read.
      {main_row("list_models"), list_models_command},
      // The whole transfer, check and installation: minutes.
      {task_row("download_model", {{"id", K::Text}}), download_model_command},
      // Sets a flag.
      {main_row("cancel_model_download", {{"id", K::Text}}), cancel_model_download_command},
      // Unloads the engine and saves the settings, under the engine lock.
      {worker_row("set_model", {{"model", K::Text}, {"engineType", K::OptionalText}}, "Model selection",
                  WorkerEnd::Failed),
       set_model_command},
  };
}

}  // namespace tovalmie
