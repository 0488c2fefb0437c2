// The logging facade every module writes its diagnostics through.
//
// A record has a level, a target and a message. Records below Info are dropped before
// any formatting: `log_debug` and `log_trace` compile to nothing. A written record is
// one line, in local time:
//
//   [2025-03-04][09:15:02][WARN][tovalmie] Configured transcription model is not downloaded yet
//
// Each line goes once to standard output and once to the log file "tovalmie.log" in
// the log folder (`log_dir`, util/paths.h). File size rule: at installation a file of
// `max_file_bytes` (2,000,000) or more is deleted and begun anew; a write that would
// take a non-empty file past the limit deletes it first and begins a new one, so only
// the newest file exists. The folder is created 0700 and the file 0600.
//
// Control characters in a message (Unicode Cc: C0, DEL, C1) are written escaped, line
// feed as \n, carriage return as \r, tab as \t, the others as \u{1b}, so that text from
// outside (a meeting title, a file name) can never start a line of its own.
//
// A message is cut after `kMaxLogMessageBytes` (at a character's end) and says how many
// bytes it left out: text from outside (a page call that cannot be read) can be
// megabytes long, and one record must not fill the file.
//
// Before a sink is installed, lines go to standard output only.
//
// Threads: any thread may log at any time. One mutex serialises whole lines, so lines
// never interleave; it is held only to format the time stamp and for the writes. A
// failed write is reported on standard error ("Failed to write log: No space left on
// device (os error 28)") and never reaches the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/time.h"

namespace tovalmie {

enum class LogLevel { Error = 1, Warn, Info, Debug, Trace };

inline constexpr LogLevel kMinLogLevel = LogLevel::Info;
inline constexpr std::uint64_t kMaxLogFileBytes = 2'000'000;
inline constexpr std::string_view kLogFileName = "tovalmie.log";
inline constexpr std::size_t kMaxLogMessageBytes = 8192;

// Targets: "tovalmie" for the program main and the command layer, "tovalmie::" and the
// module name for the modules of the core (a module not listed adds its own here).
inline constexpr std::string_view kLogMain = "tovalmie";
inline constexpr std::string_view kLogSettings = "tovalmie::settings";
inline constexpr std::string_view kLogMeeting = "tovalmie::meeting";
inline constexpr std::string_view kLogAudio = "tovalmie::audio";
inline constexpr std::string_view kLogSystemAudio = "tovalmie::system_audio";
inline constexpr std::string_view kLogModelManager = "tovalmie::model_manager";
inline constexpr std::string_view kLogTranscribe = "tovalmie::transcribe";
inline constexpr std::string_view kLogTranscriptionMemory = "tovalmie::transcription_memory";
inline constexpr std::string_view kLogParakeet = "tovalmie::parakeet";
inline constexpr std::string_view kLogStreaming = "tovalmie::streaming";
inline constexpr std::string_view kLogVad = "tovalmie::vad";
// The model-file functions of the speech engines log under a target of their own.
inline constexpr std::string_view kLogModelFiles = "model_files";
// So does the Moonshine engine.
inline constexpr std::string_view kLogMoonshine = "moonshine";

constexpr bool log_level_enabled(LogLevel level) { return level <= kMinLogLevel; }

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view log_level_name(LogLevel level);

// Where the sink writes; the defaults are the real outputs. Tests point it at their
// own folder, descriptors, size limit or clock.
struct LogSinkConfig {
  std::filesystem::path file;  // the log file itself
  std::uint64_t max_file_bytes = kMaxLogFileBytes;
  int stdout_fd = 1;
  int stderr_fd = 2;
  std::function<UtcTime()> now = now_utc;
};

// Creates `dir` (0700, with missing parents) and installs the sink on
// `dir`/tovalmie.log. Called once, first thing at start-up; a failure ends start-up
// with status 101 (the error names the folder or file and the OS error).
std::expected<void, std::string> install_logging(const std::filesystem::path& dir);

// Installs a sink, replacing (and closing) any earlier one. The file's folder must
// exist. The error names the file and the OS error.
std::expected<void, std::string> install_log_sink(LogSinkConfig config);

// Closes the sink's file; later lines go to standard output only. For tests.
void uninstall_log_sink();

// Writes one record whose message is already formatted (dropped below Info).
void log_write(LogLevel level, std::string_view target, std::string_view message);

template <typename... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_level_enabled(level)) return;
  log_write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::Error, target, format, std::forward<Args>(args)...);
}

template <typename... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::Warn, target, format, std::forward<Args>(args)...);
}

template <typename... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::Info, target, format, std::forward<Args>(args)...);
}

template <typename... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if constexpr (log_level_enabled(LogLevel::Debug)) log_at(LogLevel::Debug, target, format, std::forward<Args>(args)...);
}

template <typename... Args>
void log_trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if constexpr (log_level_enabled(LogLevel::Trace)) log_at(LogLevel::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace tovalmie
