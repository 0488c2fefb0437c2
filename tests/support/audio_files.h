// Audio files in common formats, made at test time by the ffmpeg and sox tools, so the
// decoder is checked against files other software wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_tool.h"

namespace tovalmie::testing {

// Runs `ffmpeg -v error -y {args...} {out}`; the test fails when it does not succeed.
inline std::filesystem::path ffmpeg_file(const std::filesystem::path& out, std::vector<std::string> args) {
  std::vector<std::string> command{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  command.insert(command.end(), args.begin(), args.end());
  command.push_back(out.string());
  const ToolResult result = run_tool(command);
  EXPECT_EQ(result.exit_code, 0) << "ffmpeg for " << out << ": " << result.errors;
  return out;
}

// Runs `sox -n {options...} {out} synth {synth...}`: a generated signal.
inline std::filesystem::path sox_synth(const std::filesystem::path& out, std::vector<std::string> options,
                                       std::vector<std::string> synth) {
  std::vector<std::string> command{"sox", "-n"};
  command.insert(command.end(), options.begin(), options.end());
  command.push_back(out.string());
  command.push_back("synth");
  command.insert(command.end(), synth.begin(), synth.end());
  const ToolResult result = run_tool(command);
  EXPECT_EQ(result.exit_code, 0) << "sox for " << out << ": " << result.errors;
  return out;
}

// A sine of 440 Hz at half scale, `seconds` long, mono 16-bit WAV at `rate`.
inline std::filesystem::path sine_wav(const std::filesystem::path& out, int rate, double seconds) {
  return sox_synth(out, {"-r", std::to_string(rate), "-c", "1", "-b", "16"},
                   {std::to_string(seconds), "sine", "440", "vol", "0.5"});
}

// Two channels, the left silent and the right constant at `right` of full scale, as a
// lavfi source for ffmpeg's input arguments.
inline std::vector<std::string> silent_left_input(int rate, double seconds, double right) {
  return {"-f", "lavfi", "-i",
          "aevalsrc=0|" + std::to_string(right) + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds)};
}

}  // namespace tovalmie::testing
