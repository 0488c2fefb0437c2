// Runs an outside program (a file checker such as qpdf or xmllint) and collects what it
// prints, so tests can judge files the way other software reads them.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/fs.h"

extern char** environ;

namespace tovalmie::testing {

struct ToolResult {
  int exit_code = -1;  // -1 when the program could not be run or did not exit normally
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs `args[0]` (looked up in PATH) with the rest as its arguments and waits for it.
inline ToolResult run_tool(const std::vector<std::string>& args) {
  TempDir tmp;
  const auto out = tmp / "out";
  const auto err = tmp / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ToolResult result;
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    result.errors = "could not run " + args[0];
    return result;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.output = read_file(out).value_or("");
  result.errors = read_file(err).value_or("");
  return result;
}

}  // namespace tovalmie::testing
