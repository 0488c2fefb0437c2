// The program's command line: a plain start, "--serve", "--help"/"-h" and "--version".
// Anything else is refused before start-up, which then never runs.
#pragma once

#include <expected>
#include <span>
#include <string>

namespace tovalmie {

enum class RunMode { Desktop, Serve, Help, Version };

// The mode the arguments after the program name ask for; only one option is taken.
// The error is one line: "unrecognized option '--bogus'" or "unexpected argument 'x'".
std::expected<RunMode, std::string> parse_command_line(std::span<const char* const> args);

// What "--help" prints: the modes and the environment variables the program reads.
std::string usage_text();

// What "--version" prints: "Tovalmie 0.3.4".
std::string version_text();

// The exit status of a command line that was refused.
inline constexpr int kUsageExitCode = 2;

}  // namespace tovalmie
