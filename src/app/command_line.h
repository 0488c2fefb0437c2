// The program's command line: a plain start, "--serve", "--help"/"-h" and "--version",
// plus two switches that only tests use: "--test-shell" (with --serve) and
// "--test-page=DIR" (the desktop with the page's files from DIR). "--help" and
// "--version" answer whatever else is given with them (help first); anything else is
// refused before start-up, which then never runs.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

namespace tovalmie {

enum class RunMode { Desktop, Serve, Help, Version };

struct CommandLine {
  RunMode mode = RunMode::Desktop;
  bool test_shell = false;                   // --serve only
  std::optional<std::string> test_page_dir;  // desktop only
};

// What the arguments after the program name ask for. The error is one line:
// "unrecognized option '--bogus'", "unexpected argument 'x'", or a switch given to the
// wrong mode.
std::expected<CommandLine, std::string> parse_command_line(std::span<const char* const> args);

// What "--help" prints: the modes and the environment variables the program reads.
std::string usage_text();

// What "--version" prints: "Tovalmie 0.3.4".
std::string version_text();

// The exit status of a command line that was refused, or of a --serve whose
// environment lacks what it needs (app/serve.h).
inline constexpr int kUsageExitCode = 2;

}  // namespace tovalmie
