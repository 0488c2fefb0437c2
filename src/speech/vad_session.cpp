/*
 * Loads the voice model and runs it frame by frame, feeding the state outputs of one run into the
 * next. Opening prepares the session and zeroed states; each run wraps the frame, the sample rate
 * and both states as tensors, then reads back the states and the probability. Because the states
 * live in the session object, frames must arrive in stream order and one object serves one stream.
 * Failures come back as text, not as a probability.
 */
#include "speech/vad_session.h"

#include <array>

#include <fmt/format.h>

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::int64_t, 3> kStateShape = {2, 1, 64};

// A float output of exactly `count` values; its own shape does not matter, as the
// states are reshaped to [2, 1, 64] anyway.
std::expected<std::span<const float>, std::string> float_output(const onnx::RunOutputs& outputs,
                                                                 std::string_view name) {
  OrtValue* value = onnx::find_value(outputs, name);
  if (value == nullptr) return std::unexpected(fmt::format("Missing output: {}", name));
  auto view = onnx::read_tensor<float>(value);
  if (!view) return std::unexpected(std::move(view.error().text));
  return view->data;
}

// The size is checked before the copy, so an output of the wrong size leaves `state` as it was.
// The values are copied because the span does not own them.
std::expected<void, std::string> read_state(const onnx::RunOutputs& outputs, std::string_view name,
                                            std::vector<float>& state) {
  auto values = float_output(outputs, name);
  if (!values) return std::unexpected(std::move(values.error()));
  if (values->size() != kVadStateValues)
    return std::unexpected(
        fmt::format("Output {} holds {} values, which cannot be reshaped to [2, 1, 64]", name, values->size()));
  state.assign(values->begin(), values->end());
  return {};
}

}  // namespace

std::expected<VadModelSession, std::string> open_vad_model(const fs::path& path) {
  std::error_code error;
  // With an error code `exists` does not throw; a path that cannot be checked gives the same text
  // as a missing one.
  if (!fs::exists(path, error)) return std::unexpected(fmt::format("File at `{}` does not exist", path.string()));
  auto session = onnx::create_session(path, {.optimization = ORT_ENABLE_LAYOUT,
                                             .execution_mode = ORT_SEQUENTIAL,
                                             .intra_op_threads = 1,
                                             .inter_op_threads = 1});
  if (!session) return std::unexpected(std::move(session.error().text));

  VadModelSession model;
  model.session = std::move(*session);
  // The first frame has no predecessor, so both states start as zeros, already at the 128 values
  // that [2, 1, 64] needs.
  model.h.assign(kVadStateValues, 0.0f);
  model.c.assign(kVadStateValues, 0.0f);
  return model;
}

std::expected<float, std::string> run_vad_model(VadModelSession& model, std::span<const float> frame) {
  auto input = onnx::make_tensor<float>({1, static_cast<std::int64_t>(frame.size())}, frame);
  if (!input) return std::unexpected(std::move(input.error().text));
  auto sr = onnx::make_tensor<std::int64_t>({1}, std::span(&model.sr, 1));
  if (!sr) return std::unexpected(std::move(sr.error().text));
  auto h = onnx::make_tensor<float>(kStateShape, model.h);
  if (!h) return std::unexpected(std::move(h.error().text));
  auto c = onnx::make_tensor<float>(kStateShape, model.c);
  if (!c) return std::unexpected(std::move(c.error().text));

  // Names and values pair up by position, so both lists must keep the same order.
  static constexpr const char* kNames[] = {"input", "sr", "h", "c"};
  const OrtValue* values[] = {input->get(), sr->get(), h->get(), c->get()};
  auto outputs = onnx::run(model.session, nullptr, kNames, values);
  if (!outputs) return std::unexpected(std::move(outputs.error().text));

  if (auto read = read_state(*outputs, "hn", model.h); !read) return std::unexpected(std::move(read.error()));
  if (auto read = read_state(*outputs, "cn", model.c); !read) return std::unexpected(std::move(read.error()));
  auto probability = float_output(*outputs, "output");
  if (!probability) return std::unexpected(std::move(probability.error()));
  // Calling `front` on an empty span is undefined, hence the check; values after the first are
  // ignored.
  if (probability->empty()) return std::unexpected(std::string("Output output is empty"));
  return probability->front();
}

}  // namespace tovalmie
