// The command dispatcher: the page's named commands, their arguments and where each
// runs.
//
// Each command is registered with its row (`CommandSpec`): its name, its arguments
// (JSON key and kind, in decoding order), and how it runs: on the main thread, as a
// task of the runtime, or as a task that hands its body to the blocking pool as a named
// worker. The rows and bodies come from the command areas (app/commands/); a name that
// has no registered body is answered "Command {name} not found" by the shell.
//
// Every message gets exactly one answer through its reply channel: the body's compact
// JSON text, or an error text that the page shows word for word. An argument that is
// missing or of the wrong kind ends the command before its body runs:
//   invalid args `{key}` for command `{command}`: command {command} missing required key {key}
//   invalid args `{key}` for command `{command}`: invalid type: null, expected a string
// A body that throws is answered with the exception's text, behind its worker's lead-in
// ("Meeting library worker failed: ", "Meeting recorder worker stopped: ") when it runs
// as a named worker. The only messages never answered are those of tasks still queued
// when the runtime shuts down.
//
// Threads: register every body before the first message; afterwards the dispatcher is
// read-only and `invoke_handler` may be called from any thread (the shells call it on
// the main thread, where the main commands then run). Reply channels are called on the
// main thread for main commands and on a pool thread otherwise (also for the main
// commands sent to the pool: large ones, meeting saves and those waiting behind them);
// they must not block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.h"

namespace tovalmie {

// What an argument accepts. Absent or null: a required kind fails, an optional kind
// reads as none, AnyJson fails when absent and takes null as a value. Template is a
// record: its value is kept as JSON for the body, whose reader words the errors
// through `invalid_args_text`.
enum class ArgKind : std::uint8_t {
  Text,             // a string
  OptionalText,
  Boolean,          // true or false
  OptionalBoolean,
  Number,           // any number, as a 64-bit float (12 reads as 12.0)
  Count,            // an integer from 0 to 4,294,967,295
  OptionalCount,
  AnyJson,
  Template,
};

struct ArgSpec {
  std::string_view key;  // camelCase, as the page sends it
  ArgKind kind = ArgKind::Text;
};

enum class RunsOn : std::uint8_t { Main, Task, Worker };

// How a named worker's failure is worded: "{worker} worker stopped: " or "... failed: ".
enum class WorkerEnd : std::uint8_t { Stopped, Failed };

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  RunsOn runs = RunsOn::Main;
  std::string_view worker{};  // Worker only; empty: a worker without a name
  WorkerEnd worker_end = WorkerEnd::Failed;
  // Main only: a message whose arguments carry more than `kLargeArgumentBytes` of text
  // (a pasted 10 MB summary) runs on the blocking pool instead, so that storing it
  // does not hold the main loop, and every other page, for seconds. Only for bodies
  // that need nothing of the main thread.
  bool large_off_main = false;
  // Main only: the body rewrites a meeting's files (a long transcript's text file and
  // its syncs take hundreds of milliseconds), so it runs on the blocking pool whatever
  // the message's size. These bodies run one at a time, in the order their messages
  // came, as they would on the main thread: two quick edits of one meeting never swap.
  bool saves_meeting_files = false;
  // The body reads or changes meetings (their rows, text files or folders), so it must
  // see every meeting save sent before it, as it would if the saves still ran on the
  // main thread. While saves wait or run, it takes its turn behind them: a main body
  // then runs on the blocking pool in that turn (the main thread never waits for a
  // save), a task or worker is started there. With no save waiting it runs as usual.
  bool touches_meetings = false;
};

inline constexpr std::size_t kLargeArgumentBytes = 256 * 1024;

// The bytes of text (strings and keys) in a message's arguments.
std::size_t argument_text_bytes(const nlohmann::json& args);

// One decoded argument: none (an absent or null optional), or the kind's value.
using ArgValue = std::variant<std::monostate, std::string, bool, double, std::uint32_t, nlohmann::json>;

// The decoded arguments of one message, read by key. Reading a key that the command
// does not have, or with the wrong accessor, is a programming fault and throws
// std::logic_error (which the dispatcher turns into an answer).
struct CommandArgs {
  const CommandSpec* spec = nullptr;
  std::vector<ArgValue> values;  // one per declared argument, in the same order

  const std::string& text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  double number(std::string_view key) const;
  std::uint32_t count(std::string_view key) const;
  std::optional<std::uint32_t> optional_count(std::string_view key) const;
  const nlohmann::json& json(std::string_view key) const;  // AnyJson and Template
};

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// The shells' answer to a name that no registered command has.
std::string command_not_found_text(std::string_view name);

// Decodes `body` for `spec`, argument by argument in the row's order; the first
// failure is the answer. Keys the row does not name are ignored; a body that is not
// an object has no keys.
std::expected<CommandArgs, std::string> decode_args(const CommandSpec& spec, const nlohmann::json& body);

// A body's answer: compact JSON text (written with JsonWriter), or the error text.
using CommandReply = std::expected<std::string, std::string>;
using CommandBody = std::function<CommandReply(const CommandArgs&)>;

struct CommandMessage {
  std::string name;
  nlohmann::json args;                      // the argument body
  std::function<void(CommandReply)> reply;  // takes the one answer
  // The body came as raw bytes, not JSON (`args` is then ignored). No command reads
  // bytes: one with arguments is answered for its first argument with
  //   invalid args `{key}` for command `{command}`: command {command} expected a value
  //   for key {key} but the IPC call used a bytes payload
  // and one without arguments runs as usual.
  bool bytes_body = false;
};

// The meeting saves and the commands behind them, waiting their turn (dispatcher.cpp).
struct SaveLane;

struct Dispatcher {
  Runtime runtime;
  std::shared_ptr<SaveLane> saves;  // shared with the jobs it runs
  struct Entry {
    std::shared_ptr<const CommandSpec> spec;  // shared with the jobs that run it
    CommandBody body;
  };
  std::unordered_map<std::string, Entry> commands;  // by exact name
};

Dispatcher make_dispatcher(Runtime runtime);

// Adds a command: its row and its body. Fails, a programming fault, for an empty name,
// a missing body and a name that is already registered. The row's texts (name, keys,
// worker) must outlive the dispatcher: they are literals.
std::expected<void, std::string> register_command(Dispatcher& dispatcher, CommandSpec row, CommandBody body);

// Handles one message of the page. Returns false, leaving the message unanswered, when
// no registered command has its name (the shell answers `command_not_found_text`).
// Returns true otherwise: a main command has run and answered by then (unless it was
// large, saves a meeting's files or waits behind such saves, and went to the pool: see
// `large_off_main`, `saves_meeting_files` and `touches_meetings`); a task or worker
// command has been handed to the runtime (or queued behind the saves) and answers when
// its body ends. Messages are ordered as this function receives them, so a shell calls
// it in the order the page sent them.
bool invoke_handler(const Dispatcher& dispatcher, CommandMessage message);

}  // namespace tovalmie
