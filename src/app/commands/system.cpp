// The system commands: start at login, permissions, folders in the file manager and the
// page's diagnostics.
#include "app/commands/area.h"

namespace tovalmie {
namespace {

using K = ArgKind;

}  // namespace

AreaCommands system_commands() {
  return {
      // One small file in the autostart folder.
      {main_row("enable_autostart")},
      {main_row("disable_autostart")},
      {main_row("is_autostart_enabled")},
      // A probe of the sound server.
      {main_row("check_permissions")},
      // Starts the desktop's settings, which may take a moment.
      {task_row("open_privacy_settings", {{"pane", K::Text}})},
      // Hands a folder to the desktop, which returns at once.
      {main_row("open_recording_folder")},
      {main_row("open_meeting_folder", {{"path", K::Text}})},
      // One log line.
      {main_row("log_ui_diagnostic",
                {{"kind", K::Text}, {"panel", K::Text}, {"visiblePanels", K::Count}, {"line", K::Count}})},
  };
}

}  // namespace tovalmie
