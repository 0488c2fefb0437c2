// The system commands: start at login, permissions, the desktop's settings panes,
// folders in the file manager and the page's diagnostics.
#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "app/autostart.h"
#include "app/commands/area.h"
#include "app/desktop_open.h"
#include "audio/inputs.h"
#include "meeting/folders.h"
#include "util/log.h"

namespace tovalmie {
namespace {

using K = ArgKind;

constexpr std::array<std::string_view, 5> kLoggedKinds = {"error", "settings_resumed", "settings_invalid",
                                                          "settings_selected", "unhandled_rejection"};
constexpr std::array<std::string_view, 5> kLoggedPanels = {"recording", "intelligence", "integrations", "general",
                                                           "about"};

template <typename Operation>
auto with_autostart_place(Operation operation) -> decltype(operation(std::declval<const AutostartPlace&>())) {
  auto place = current_autostart_place();
  if (!place) return std::unexpected(std::move(place.error()));
  return operation(*place);
}

CommandReply enable_autostart_command(const CommandContext&, const CommandArgs&) {
  return null_reply(with_autostart_place(enable_launch_at_login));
}

CommandReply disable_autostart_command(const CommandContext&, const CommandArgs&) {
  return null_reply(with_autostart_place(disable_launch_at_login));
}

CommandReply is_autostart_enabled_command(const CommandContext&, const CommandArgs&) {
  return json_reply(with_autostart_place(query_launch_at_login));
}

// Nothing on Linux gates the shortcuts behind a trust setting, and the system audio is
// only asked for when a recording starts.
CommandReply check_permissions_command(const CommandContext&, const CommandArgs&) {
  JsonWriter writer;
  writer.begin_object()
      .field("accessibility", "granted")
      .field("microphone", probe_microphone_permission())
      .field("system_audio", "requested_when_recording")
      .end_object();
  return writer.take();
}

CommandReply open_privacy_settings_command(const CommandContext& context, const CommandArgs& args) {
  return null_reply(open_privacy_settings(context.shell, args.text("pane")));
}

CommandReply open_recording_folder_command(const CommandContext& context, const CommandArgs&) {
  const std::optional<std::string> folder = context.state->settings.lock()->recording_directory;
  return null_reply(reveal_folder(meetings_root(folder), context.shell.launch_uri));
}

// The page passes one of the meeting's audio files; its folder is opened, never the
// file (opening a file could run it).
CommandReply open_meeting_folder_command(const CommandContext& context, const CommandArgs& args) {
  const std::filesystem::path parent = std::filesystem::path(args.text("path")).parent_path();
  if (parent.empty()) return std::unexpected(std::string(kFolderMissingError));
  return null_reply(reveal_folder(parent, context.shell.launch_uri));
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

CommandReply log_ui_diagnostic_command(const CommandContext&, const CommandArgs& args) {
  if (auto line = log_ui_diagnostic_line(args.text("kind"), args.text("panel"), args.count("visiblePanels"),
                                         args.count("line")))
    log_info(kLogMain, "{}", *line);
  return "null";
}

}  // namespace

AreaCommands system_commands() {
  return {
      // One small file in the autostart folder.
      {main_row("enable_autostart"), enable_autostart_command},
      {main_row("disable_autostart"), disable_autostart_command},
      {main_row("is_autostart_enabled"), is_autostart_enabled_command},
      // A probe of the sound server, given up after 2 s when it does not answer.
      {main_row("check_permissions"), check_permissions_command},
      // Waits up to 10 s for the main thread to start the desktop's settings, so it
      // must not run there itself.
      {task_row("open_privacy_settings", {{"pane", K::Text}}), open_privacy_settings_command},
      // Hands a folder to the desktop, which returns at once.
      {main_row("open_recording_folder"), open_recording_folder_command},
      {main_row("open_meeting_folder", {{"path", K::Text}}), open_meeting_folder_command},
      // One log line.
      {main_row("log_ui_diagnostic",
                {{"kind", K::Text}, {"panel", K::Text}, {"visiblePanels", K::Count}, {"line", K::Count}}),
       log_ui_diagnostic_command},
  };
}

}  // namespace tovalmie
