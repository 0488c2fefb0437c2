#include "app/command_line.h"

#include <string_view>

#include <fmt/format.h>

#include "app/serve.h"
#include "util/version.h"

namespace tovalmie {

std::expected<RunMode, std::string> parse_command_line(std::span<const char* const> args) {
  if (args.empty()) return RunMode::Desktop;
  const std::string_view first = args[0];
  RunMode mode = RunMode::Desktop;
  if (first == "--serve")
    mode = RunMode::Serve;
  else if (first == "--help" || first == "-h")
    mode = RunMode::Help;
  else if (first == "--version")
    mode = RunMode::Version;
  else if (first.starts_with('-'))
    return std::unexpected(fmt::format("unrecognized option '{}'", first));
  else
    return std::unexpected(fmt::format("unexpected argument '{}'", first));
  if (args.size() > 1) {
    const std::string_view extra = args[1];
    if (extra.starts_with('-')) return std::unexpected(fmt::format("unrecognized option '{}'", extra));
    return std::unexpected(fmt::format("unexpected argument '{}'", extra));
  }
  return mode;
}

std::string usage_text() {
  return fmt::format(
      "Usage: tovalmie [--serve]\n"
      "Records meetings and transcribes them on this computer.\n"
      "\n"
      "  (no option)  start the desktop program\n"
      "  --serve      run without a window and serve the page to a browser on this computer;\n"
      "               the address and its key go to the file that {} names\n"
      "  -h, --help   show this help and exit\n"
      "  --version    show the version and exit\n"
      "\n"
      "Environment:\n"
      "  {}  file that receives the page's address and key (--serve)\n"
      "  XDG_DATA_HOME         settings, meetings and models (default ~/.local/share)\n"
      "  XDG_STATE_HOME        the log (default ~/.local/state)\n",
      kBridgeFileVariable, kBridgeFileVariable);
}

std::string version_text() { return fmt::format("{} {}", kProductName, kAppVersion); }

}  // namespace tovalmie
