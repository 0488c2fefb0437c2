/*
 * Turns the program's arguments into one run mode plus optional test switches, or into a one-line
 * error, and builds the help and version texts. Parsing is a single pass that stops at the first
 * argument it can't accept, even after "--help". Rules that tie a switch to a mode wait until the
 * pass is over, so the order of switch and mode doesn't matter.
 */
#include "app/command_line.h"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "app/serve.h"
#include "util/version.h"

namespace tovalmie {

namespace {
constexpr std::string_view kTestPageOption = "--test-page=";
}

std::expected<CommandLine, std::string> parse_command_line(std::span<const char* const> args) {
  CommandLine line;
  bool mode_given = false;
  for (const char* raw : args) {
    const std::string_view arg = raw;
    // Stays empty for a test switch, which then skips the mode handling below.
    std::optional<RunMode> mode;
    // A repeated test switch, or "--test-page=" with nothing after it, fails its own branch and is
    // refused as an unrecognized option.
    if (arg == "--serve")
      mode = RunMode::Serve;
    else if (arg == "--help" || arg == "-h")
      mode = RunMode::Help;
    else if (arg == "--version")
      mode = RunMode::Version;
    else if (arg == "--test-shell" && !line.test_shell)
      line.test_shell = true;
    else if (arg.starts_with(kTestPageOption) && arg.size() > kTestPageOption.size() && !line.test_page_dir)
      line.test_page_dir = std::string(arg.substr(kTestPageOption.size()));
    else if (arg.starts_with('-'))
      return std::unexpected(fmt::format("unrecognized option '{}'", arg));
    else
      return std::unexpected(fmt::format("unexpected argument '{}'", arg));
    if (mode) {
      // Only one mode is taken, but help and version answer whatever else was asked
      // ("tovalmie --serve --help"); help first.
      const bool answers = *mode == RunMode::Help || *mode == RunMode::Version;
      const bool answered = line.mode == RunMode::Help || line.mode == RunMode::Version;
      if (mode_given && !answers && !answered) return std::unexpected(fmt::format("unrecognized option '{}'", arg));
      // "--version --help" moves from Version to Help, while "--help --version" and "--help
      // --serve" both stay at Help.
      if (!mode_given || (answers && line.mode != RunMode::Help)) line.mode = *mode;
      mode_given = true;
    }
  }
  // Returning before the pairing checks lets "--help --test-shell" show the help instead of an
  // error.
  if (line.mode == RunMode::Help || line.mode == RunMode::Version) return line;
  if (line.test_shell && line.mode != RunMode::Serve) return std::unexpected("--test-shell belongs to --serve");
  if (line.test_page_dir && line.mode != RunMode::Desktop)
    return std::unexpected("--test-page belongs to the desktop program, not to --serve");
  return line;
}

// The variable's name is passed twice, once for each {} in the text.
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
