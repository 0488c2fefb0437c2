// The one way tests start another program: with changes to the environment, its output
// in a file (stdout and stderr together, or stderr in a file of its own), waited for
// with a deadline and killed past it, and killed when the test drops it. The program
// runs in a process group of its own, and dropping it ends the whole group: a helper
// process it started (a web view's) must not outlive the test and write into the
// test's folder after it was removed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tovalmie::testing {

// NAME=value to set, or none to remove NAME.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

// What /proc says of a process: its state letter ('Z' for a zombie) and its group.
struct ProcessStat {
  char state = 0;
  pid_t group = 0;
};

inline std::optional<ProcessStat> read_process_stat(const std::filesystem::path& stat_file) {
  std::ifstream in(stat_file);
  std::stringstream text;
  text << in.rdbuf();  // fails quietly where there is no such file (or a folder of that name)
  const std::string stat = text.str();
  // "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  ProcessStat read;
  pid_t parent = 0;
  if (!(fields >> read.state >> parent >> read.group)) return std::nullopt;
  return read;
}

// Running, or stopped, but not a zombie waiting for its parent.
inline bool is_live(const ProcessStat& process) { return process.state != 'Z' && process.state != 'X'; }

class ChildProcess {
 public:
  // `argv[0]` is looked up in PATH. Without `errors`, stderr goes to `output` as well.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
               std::filesystem::path output, std::optional<std::filesystem::path> errors = std::nullopt)
      : output_(std::move(output)), errors_(std::move(errors)) {
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env)
      if (value) env_text.push_back(name + "=" + *value);
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      bool changed = false;
      for (const auto& change : env) changed = changed || change.first == name;
      if (!changed) env_text.push_back(entry);
    }
    std::vector<char*> env_ptrs;
    for (auto& e : env_text) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    std::vector<std::string> args(argv);
    std::vector<char*> arg_ptrs;
    for (auto& a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errors_)
      posix_spawn_file_actions_addopen(&actions, 2, errors_->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    else
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, arg_ptrs[0], &actions, &attributes, arg_ptrs.data(), env_ptrs.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (running()) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    // The group's other members are not our children: wait until none is alive.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (group_has_live_member(pid_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !exit_code_; }
  void signal(int number) const {
    if (running()) ::kill(pid_, number);
  }

  // The exit status (128 + signal when killed), or none when still running at `limit`,
  // after which the child is killed.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0 || exit_code_) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        exit_code_ = 128 + SIGKILL;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
  }

  std::string output() const { return read_text(output_); }
  // What went to stderr when it had a file of its own; empty otherwise.
  std::string errors() const { return errors_ ? read_text(*errors_) : std::string(); }

 private:
  // Whether a process that is not yet a zombie belongs to process group `group`.
  static bool group_has_live_member(pid_t group) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const auto process = read_process_stat(entry.path() / "stat");
      if (process && process->group == group && is_live(*process)) return true;
    }
    return false;
  }

  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path output_;
  std::optional<std::filesystem::path> errors_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

struct ChildResult {
  std::optional<int> exit_code;  // none when it could not start or ran past the limit
  std::string output;            // stdout
  std::string errors;            // stderr
};

// Runs a program to its end inside `dir` (a test's temporary folder, which receives its
// output files) and collects what it printed.
inline ChildResult run_child(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
                             const std::filesystem::path& dir,
                             std::chrono::milliseconds limit = std::chrono::minutes(5)) {
  ChildProcess child(argv, env, dir / "child-out", dir / "child-err");
  ChildResult result;
  if (!child.started()) return result;
  result.exit_code = child.wait(limit);
  result.output = child.output();
  result.errors = child.errors();
  return result;
}

}  // namespace tovalmie::testing
