// What every area of commands shares: the context the bodies reach, the record that
// puts a command's row beside its body, the row builders and the reply helpers.
//
// An area file (app/commands/<area>.cpp) returns its commands as a list, each entry the
// row the dispatcher decodes and routes by (name, arguments in decoding order, where it
// runs, the worker's name) and the named function that answers it, with a comment on
// why it runs where it does; app/commands.cpp joins the areas and registers them. Every
// row has a body. A body is named after its command with "_command" added
// (`rename_meeting_command`), so it never shadows the module function it calls; a body
// that several rows share is named for its answer (`retired`).
//
// Threads: a body runs where its row says (main thread, task pool or a named worker on
// the blocking pool) and takes the locks it needs itself, in the documented order
// (core/state.h).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dispatcher.h"
#include "core/shell.h"
#include "core/state.h"
#include "model_manager/download.h"
#include "model_manager/registry.h"
#include "util/json.h"

namespace tovalmie {

// What the registered bodies reach besides their arguments.
struct CommandContext {
  Shell shell;
  // The one application state; required (registration fails without it).
  std::shared_ptr<AppState> state;
  std::shared_ptr<DownloadRegistry> download_registry = std::make_shared<DownloadRegistry>();
  ModelSources model_sources = default_model_sources();
};

// A command body: the context and the decoded arguments in, the reply out.
using AreaBody = CommandReply (*)(const CommandContext& context, const CommandArgs& args);

struct AreaCommand {
  CommandSpec row;
  AreaBody body = nullptr;  // required: registration refuses a row without one
};

using AreaCommands = std::vector<AreaCommand>;

// Rows. A main command runs on the main thread and must answer at once; a task runs on
// the runtime's task pool; a worker runs on the blocking pool, its failures led in by
// "{worker} worker stopped: " or "... failed: " (no lead-in when `worker` is empty).
inline CommandSpec main_row(std::string_view name, std::vector<ArgSpec> args = {}) {
  return {name, std::move(args), RunsOn::Main};
}
// A main command that stores what the user typed or pasted: a large one runs on the
// blocking pool instead (`CommandSpec::large_off_main`). Its body must need nothing of
// the main thread.
inline CommandSpec save_row(std::string_view name, std::vector<ArgSpec> args) {
  CommandSpec row = main_row(name, std::move(args));
  row.large_off_main = true;
  return row;
}
// A main command that rewrites a meeting's files (its row, `transcript.txt`, `notes.md`,
// a folder move): it always runs on the blocking pool, in order with the other such
// commands (`CommandSpec::saves_meeting_files`), since a long transcript's files take
// hundreds of milliseconds to write. Its body must need nothing of the main thread.
inline CommandSpec meeting_save_row(std::string_view name, std::vector<ArgSpec> args = {}) {
  CommandSpec row = main_row(name, std::move(args));
  row.saves_meeting_files = true;
  return row;
}
// A row whose body reads or changes meetings: it sees every meeting save sent before it
// (`CommandSpec::touches_meetings`). A main body may then run on the blocking pool, so
// it must need nothing of the main thread.
inline CommandSpec touching_meetings(CommandSpec row) {
  row.touches_meetings = true;
  return row;
}
inline CommandSpec task_row(std::string_view name, std::vector<ArgSpec> args = {}) {
  return {name, std::move(args), RunsOn::Task};
}
inline CommandSpec worker_row(std::string_view name, std::vector<ArgSpec> args, std::string_view worker,
                              WorkerEnd end) {
  return {name, std::move(args), RunsOn::Worker, worker, end};
}

// Replies. A body that only succeeds or fails answers null or the failure text.
inline CommandReply null_reply(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return "null";
}

// A value written as compact JSON (JsonWriter::value finds its writer), or the failure.
template <typename T>
CommandReply json_reply(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return to_compact_json(*result);
}
template <typename T>
CommandReply json_reply(const T& value) {
  return to_compact_json(value);
}

// The areas, in the order the page's command list groups them.
AreaCommands settings_commands();
AreaCommands recording_commands();
AreaCommands library_commands();
AreaCommands notes_commands();
AreaCommands system_commands();
AreaCommands model_commands();
AreaCommands absent_commands();

}  // namespace tovalmie
