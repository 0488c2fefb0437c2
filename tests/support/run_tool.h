// Runs an outside program (a file checker such as qpdf or xmllint) and collects what it
// prints, so tests can judge files the way other software reads them.
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tovalmie::testing {

struct ToolResult {
  int exit_code = -1;  // -1 when the program could not be run or ran past five minutes
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs `args[0]` (looked up in PATH) with the rest as its arguments and waits for it.
inline ToolResult run_tool(const std::vector<std::string>& args) {
  TempDir tmp;
  ChildResult run = run_child(args, {}, tmp.path());
  ToolResult result{.exit_code = run.exit_code.value_or(-1), .output = std::move(run.output),
                    .errors = std::move(run.errors)};
  if (!run.exit_code) result.errors = "could not run " + args[0];
  return result;
}

}  // namespace tovalmie::testing
