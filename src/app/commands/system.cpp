// The system commands: permissions, the desktop's settings panes, launch at login, the
// recording and meeting folders in the file manager, and the page's diagnostics.
#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "app/autostart.h"
#include "app/commands.h"
#include "app/desktop_open.h"
#include "audio/inputs.h"
#include "meeting/folders.h"
#include "util/json.h"
#include "util/log.h"

namespace tovalmie {
namespace {

constexpr std::array<std::string_view, 5> kLoggedKinds = {"error", "settings_resumed", "settings_invalid",
                                                          "settings_selected", "unhandled_rejection"};
constexpr std::array<std::string_view, 5> kLoggedPanels = {"recording", "intelligence", "integrations", "general",
                                                           "about"};

CommandReply null_reply(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return "null";
}

// Nothing on Linux gates the shortcuts behind a trust setting, and the system audio is
// only asked for when a recording starts.
std::string query_permissions() {
  JsonWriter writer;
  writer.begin_object()
      .field("accessibility", "granted")
      .field("microphone", probe_microphone_permission())
      .field("system_audio", "requested_when_recording")
      .end_object();
  return writer.take();
}

template <typename Operation>
auto with_autostart_place(Operation operation) -> decltype(operation(std::declval<const AutostartPlace&>())) {
  auto place = current_autostart_place();
  if (!place) return std::unexpected(std::move(place.error()));
  return operation(*place);
}

std::expected<void, std::string> reveal_recording_folder(AppState& state, const Shell& shell) {
  const std::optional<std::string> folder = state.settings.lock()->recording_directory;
  return reveal_folder(meetings_root(folder), shell.launch_uri);
}

// The page passes one of the meeting's audio files; its folder is opened, never the
// file (opening a file could run it).
std::expected<void, std::string> reveal_meeting_folder(const Shell& shell, const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return std::unexpected(std::string(kFolderMissingError));
  return reveal_folder(parent, shell.launch_uri);
}

// Only the fixed words and two numbers reach the log, never the page's own text.
std::optional<std::string> log_ui_diagnostic_line(std::string_view kind, std::string_view panel,
                                                  std::uint32_t visible_panels, std::uint32_t line) {
  const auto logged_kind = std::ranges::find(kLoggedKinds, kind);
  if (logged_kind == kLoggedKinds.end()) return std::nullopt;
  const auto logged_panel = std::ranges::find(kLoggedPanels, panel);
  const std::string_view shown_panel = logged_panel == kLoggedPanels.end() ? "unknown" : *logged_panel;
  return fmt::format("UI diagnostic: kind={}, panel={}, visible_panels={}, line={}", *logged_kind, shown_panel,
                     visible_panels, line);
}

void record_ui_diagnostic(const CommandArgs& args) {
  if (auto line = log_ui_diagnostic_line(args.text("kind"), args.text("panel"), args.count("visiblePanels"),
                                         args.count("line")))
    log_info(kLogMain, "{}", *line);
}

}  // namespace

std::expected<void, std::string> register_system_area(Dispatcher& dispatcher, const CommandContext& context) {
  auto state = context.state;
  const Shell shell = context.shell;
  const std::pair<std::string_view, CommandBody> bodies[] = {
      // Blocks the main thread for at most the sound server's probe limit (2 s).
      {"check_permissions", [](const CommandArgs&) -> CommandReply { return query_permissions(); }},
      // A task: it waits for the main thread, which must stay free to open the pane.
      {"open_privacy_settings",
       [shell](const CommandArgs& args) -> CommandReply {
         return null_reply(open_privacy_settings(shell, args.text("pane")));
       }},
      {"enable_autostart",
       [](const CommandArgs&) -> CommandReply { return null_reply(with_autostart_place(enable_launch_at_login)); }},
      {"disable_autostart",
       [](const CommandArgs&) -> CommandReply { return null_reply(with_autostart_place(disable_launch_at_login)); }},
      {"is_autostart_enabled",
       [](const CommandArgs&) -> CommandReply {
         auto enabled = with_autostart_place(query_launch_at_login);
         if (!enabled) return std::unexpected(std::move(enabled.error()));
         return to_compact_json(*enabled);
       }},
      {"open_recording_folder",
       [state, shell](const CommandArgs&) -> CommandReply { return null_reply(reveal_recording_folder(*state, shell)); }},
      {"open_meeting_folder",
       [shell](const CommandArgs& args) -> CommandReply {
         return null_reply(reveal_meeting_folder(shell, args.text("path")));
       }},
      {"log_ui_diagnostic",
       [](const CommandArgs& args) -> CommandReply {
         record_ui_diagnostic(args);
         return "null";
       }},
  };
  for (const auto& [name, body] : bodies)
    if (auto done = register_command(dispatcher, name, body); !done) return done;
  return {};
}

}  // namespace tovalmie
