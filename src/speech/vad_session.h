// The voice-activity model session: "silero_vad.onnx" (or any model with the same
// inputs and outputs) run on one 30 ms frame at a time, carrying its two recurrent
// states from frame to frame.
//
// Tensors of one run:
//   in   "input" [1, 480] float (the frame), "sr" [1] int64 = 16000,
//        "h" and "c" [2, 1, 64] float
//   out  "output" float (its first value is the speech probability),
//        "hn" and "cn" float, 128 values each, the next "h" and "c"
//
// The states change only after a run whose every output was read; a failed run leaves
// the session to its owner, which drops it (vad.h).
//
// Threads: a session is owned by one thread (the live worker's) and is not shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "onnx/runtime.h"

namespace tovalmie {

inline constexpr std::size_t kVadFrameSamples = 480;
inline constexpr std::int64_t kVadSampleRate = 16000;
inline constexpr std::size_t kVadStateValues = 2 * 1 * 64;

struct VadModelSession {
  onnx::Session session;
  std::int64_t sr = kVadSampleRate;
  std::vector<float> h;  // [2, 1, 64]
  std::vector<float> c;  // [2, 1, 64]
};

// One intra-op and one inter-op thread, full graph optimisation, the CPU. Errors:
// "File at `{path}` does not exist", or ONNX Runtime's text.
std::expected<VadModelSession, std::string> open_vad_model(const std::filesystem::path& path);

// Runs one frame and keeps the new states. Errors: ONNX Runtime's text, "Missing
// output: {name}", or a sentence on an output of the wrong size.
std::expected<float, std::string> run_vad_model(VadModelSession& model, std::span<const float> frame);

}  // namespace tovalmie
