// Decoding, dispatch and the one answer per message.
//
// Arguments are read through the strict JSON reader, so the reasons in the
// invalid-args texts are the reader's ("invalid type: floating point `1.5`, expected
// u32"). A task or worker command owns its message from the moment it is handed to
// the runtime: the closure carries the reply channel, and every path through it ends
// in exactly one call of that channel.
#include "core/dispatcher.h"

#include <fmt/format.h>

#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "util/json.h"
#include "util/log.h"

namespace tovalmie {
namespace {

bool is_optional(ArgKind kind) {
  return kind == ArgKind::OptionalText || kind == ArgKind::OptionalBoolean || kind == ArgKind::OptionalCount;
}

template <class T>
JsonResult<ArgValue> read_typed(const nlohmann::json& value) {
  T out{};
  if (auto read = read_into(node_from_value(value), out); !read) return std::unexpected(std::move(read.error()));
  return ArgValue(std::move(out));
}

JsonResult<ArgValue> read_value(ArgKind kind, const nlohmann::json& value) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText: return read_typed<std::string>(value);
    case ArgKind::Boolean:
    case ArgKind::OptionalBoolean: return read_typed<bool>(value);
    case ArgKind::Number: return read_typed<double>(value);
    case ArgKind::Count:
    case ArgKind::OptionalCount: return read_typed<std::uint32_t>(value);
    case ArgKind::AnyJson:
    case ArgKind::Template: return ArgValue(value);
  }
  return ArgValue{};
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs a body; a throw becomes its text, behind `lead_in`.
CommandReply run_body(const CommandSpec& spec, const CommandBody& body, const CommandArgs& args,
                      std::string_view lead_in) {
  try {
    return body(args);
  } catch (...) {
    std::string text = failure_text(std::current_exception());
    log_error(kLogMain, "Command {} failed: {}", spec.name, text);
    return std::unexpected(fmt::format("{}{}", lead_in, text));
  }
}

std::string worker_lead_in(const CommandSpec& spec) {
  if (spec.runs != RunsOn::Worker || spec.worker.empty()) return {};
  return fmt::format("{} worker {}: ", spec.worker, spec.worker_end == WorkerEnd::Stopped ? "stopped" : "failed");
}

// The arguments of `message` for `spec`: the JSON body decoded, or a bytes body refused
// for the first argument.
std::expected<CommandArgs, std::string> decode_message(const CommandSpec& spec, const CommandMessage& message) {
  if (!message.bytes_body) return decode_args(spec, message.args);
  if (spec.args.empty()) return decode_args(spec, nlohmann::json());
  const std::string_view key = spec.args.front().key;
  return std::unexpected(invalid_args_text(
      spec.name, key,
      fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", spec.name, key)));
}

// Decodes and runs on the calling thread, and answers.
void decode_run_answer(const Dispatcher::Entry& entry, const CommandMessage& message, std::string_view lead_in) {
  const auto& reply = message.reply;
  auto args = decode_message(*entry.spec, message);
  if (!args) {
    reply(std::unexpected(std::move(args.error())));
    return;
  }
  reply(run_body(*entry.spec, entry.body, *args, lead_in));
}

}  // namespace

// One drain job at a time takes the queued jobs in order (the saves, and the commands
// that touch meetings and came while saves waited); a job that finds no drain running
// starts one. A drain dropped at shutdown leaves its jobs unanswered, like any job
// still queued then.
struct SaveLane {
  std::mutex mutex;
  std::deque<std::function<void()>> queued;
  bool draining = false;
};

namespace {

void run_in_lane(const Runtime& runtime, const std::shared_ptr<SaveLane>& lane, std::function<void()> job) {
  {
    std::lock_guard lock(lane->mutex);
    lane->queued.push_back(std::move(job));
    if (std::exchange(lane->draining, true)) return;
  }
  spawn_blocking(runtime, [lane] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(lane->mutex);
        if (lane->queued.empty()) {
          lane->draining = false;
          return;
        }
        next = std::move(lane->queued.front());
        lane->queued.pop_front();
      }
      run_logging_failure(next, "A meeting save");
    }
  });
}

// Whether saves wait or run: a drain is on until it finds the lane empty.
bool lane_busy(SaveLane& lane) {
  std::lock_guard lock(lane.mutex);
  return lane.draining;
}

// Runs a message where its row says, the saves' lane aside.
void run_as_row_says(const Runtime& runtime, const Dispatcher::Entry& entry, CommandMessage message) {
  switch (entry.spec->runs) {
    case RunsOn::Main:
      if (entry.spec->large_off_main && argument_text_bytes(message.args) > kLargeArgumentBytes) {
        spawn_blocking(runtime, [entry, message = std::move(message)] { decode_run_answer(entry, message, {}); });
        return;
      }
      decode_run_answer(entry, message, {});
      return;
    case RunsOn::Task:
      spawn_task(runtime, [entry, message = std::move(message)] { decode_run_answer(entry, message, {}); });
      return;
    case RunsOn::Worker:
      // The task decodes; only a command whose arguments hold goes on to the pool.
      spawn_task(runtime, [entry, runtime, message = std::move(message)]() mutable {
        auto args = decode_message(*entry.spec, message);
        if (!args) {
          message.reply(std::unexpected(std::move(args.error())));
          return;
        }
        spawn_blocking(runtime, [entry, args = std::move(*args), reply = std::move(message.reply)] {
          reply(run_body(*entry.spec, entry.body, args, worker_lead_in(*entry.spec)));
        });
      });
      return;
  }
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::size_t argument_text_bytes(const nlohmann::json& args) {
  if (args.is_string()) return args.get_ref<const std::string&>().size();
  std::size_t bytes = 0;
  if (args.is_object())
    for (const auto& [key, value] : args.items()) bytes += key.size() + argument_text_bytes(value);
  else if (args.is_array())
    for (const auto& value : args) bytes += argument_text_bytes(value);
  return bytes;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::expected<CommandArgs, std::string> decode_args(const CommandSpec& spec, const nlohmann::json& body) {
  CommandArgs args{.spec = &spec, .values = {}};
  args.values.reserve(spec.args.size());
  for (const ArgSpec& arg : spec.args) {
    const nlohmann::json* value = nullptr;
    if (body.is_object()) {
      if (auto it = body.find(arg.key); it != body.end()) value = &*it;
    }
    if (value == nullptr && !is_optional(arg.kind)) {
      return std::unexpected(invalid_args_text(
          spec.name, arg.key, fmt::format("command {} missing required key {}", spec.name, arg.key)));
    }
    if (value == nullptr || (value->is_null() && is_optional(arg.kind))) {
      args.values.emplace_back();
      continue;
    }
    auto read = read_value(arg.kind, *value);
    if (!read) return std::unexpected(invalid_args_text(spec.name, arg.key, read.error().message));
    args.values.push_back(std::move(*read));
  }
  return args;
}

namespace {

const ArgValue& arg_value(const CommandArgs& args, std::string_view key) {
  for (std::size_t i = 0; i < args.spec->args.size(); ++i)
    if (args.spec->args[i].key == key) return args.values.at(i);
  throw std::logic_error(fmt::format("command {} has no argument {}", args.spec->name, key));
}

template <class T>
const T& required(const CommandArgs& args, std::string_view key) {
  if (const T* v = std::get_if<T>(&arg_value(args, key))) return *v;
  throw std::logic_error(fmt::format("argument {} of command {} read as the wrong kind", key, args.spec->name));
}

template <class T>
std::optional<T> optional(const CommandArgs& args, std::string_view key) {
  const ArgValue& value = arg_value(args, key);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  if (const T* v = std::get_if<T>(&value)) return *v;
  throw std::logic_error(fmt::format("argument {} of command {} read as the wrong kind", key, args.spec->name));
}

}  // namespace

const std::string& CommandArgs::text(std::string_view key) const { return required<std::string>(*this, key); }
std::optional<std::string> CommandArgs::optional_text(std::string_view key) const {
  return optional<std::string>(*this, key);
}
bool CommandArgs::boolean(std::string_view key) const { return required<bool>(*this, key); }
std::optional<bool> CommandArgs::optional_boolean(std::string_view key) const { return optional<bool>(*this, key); }
double CommandArgs::number(std::string_view key) const { return required<double>(*this, key); }
std::uint32_t CommandArgs::count(std::string_view key) const { return required<std::uint32_t>(*this, key); }
std::optional<std::uint32_t> CommandArgs::optional_count(std::string_view key) const {
  return optional<std::uint32_t>(*this, key);
}
const nlohmann::json& CommandArgs::json(std::string_view key) const { return required<nlohmann::json>(*this, key); }

Dispatcher make_dispatcher(Runtime runtime) {
  return Dispatcher{.runtime = std::move(runtime), .saves = std::make_shared<SaveLane>(), .commands = {}};
}

std::expected<void, std::string> register_command(Dispatcher& dispatcher, CommandSpec row, CommandBody body) {
  if (row.name.empty()) return std::unexpected(std::string("A command without a name cannot be registered"));
  if (!body) return std::unexpected(fmt::format("Command {} has no body", row.name));
  const std::string name(row.name);
  auto spec = std::make_shared<const CommandSpec>(std::move(row));
  auto [it, added] = dispatcher.commands.try_emplace(name, Dispatcher::Entry{std::move(spec), std::move(body)});
  if (!added) return std::unexpected(fmt::format("Command {} is already registered", name));
  return {};
}

bool invoke_handler(const Dispatcher& dispatcher, CommandMessage message) {
  const auto found = dispatcher.commands.find(message.name);
  if (found == dispatcher.commands.end()) return false;
  // Jobs keep their own copy of the entry, so they never reach into the dispatcher.
  const Dispatcher::Entry& entry = found->second;
  const Runtime& runtime = dispatcher.runtime;

  if (entry.spec->runs == RunsOn::Main && entry.spec->saves_meeting_files) {
    run_in_lane(runtime, dispatcher.saves,
                [entry, message = std::move(message)] { decode_run_answer(entry, message, {}); });
    return true;
  }
  // Behind the saves sent before it. The lane runs one job at a time, so a task or
  // worker is only started there: its body runs beside the saves that come after it.
  if (entry.spec->touches_meetings && lane_busy(*dispatcher.saves)) {
    run_in_lane(runtime, dispatcher.saves, [entry, runtime, message = std::move(message)]() mutable {
      if (entry.spec->runs == RunsOn::Main) decode_run_answer(entry, message, {});
      else run_as_row_says(runtime, entry, std::move(message));
    });
    return true;
  }
  run_as_row_says(runtime, entry, std::move(message));
  return true;
}

}  // namespace tovalmie
