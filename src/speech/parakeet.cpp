#include "speech/parakeet.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

// UTF-8 code units.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "util/text.h"

namespace tovalmie {

namespace {

using onnx::TensorView;

std::unexpected<EngineError> fail(std::string text) { return std::unexpected(engine_inference(std::move(text))); }

std::string shape_text(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// The zero state for the input `name`, shaped from what the session declares:
// [d0, d1, d2] gives [d0, 1, d2]. A dimension that is free or not positive cannot give
// a size, so it counts as a shape that cannot be read.
std::expected<onnx::Value, EngineError> initial_state(const onnx::Session& decoder, std::string_view name) {
  const onnx::ValueInfo* info = onnx::find_input(decoder, name);
  if (info == nullptr) return fail(fmt::format("Missing input: {}", name));
  if (info->type != ONNX_TYPE_TENSOR) return fail(fmt::format("Failed to get tensor shape for {}", name));
  if (info->dims.size() < 3)
    return fail(fmt::format("Input {} declares {} dimensions, expected 3", name, info->dims.size()));
  const std::int64_t layers = info->dims[0];
  const std::int64_t width = info->dims[2];
  if (layers <= 0 || width <= 0) return fail(fmt::format("Failed to get tensor shape for {}", name));
  const std::vector<float> zeros(static_cast<std::size_t>(layers * width), 0.0f);
  return onnx::make_tensor<float>({layers, 1, width}, zeros);
}

// Reads an output that must be present, as a tensor of T.
template <typename T>
std::expected<TensorView<T>, EngineError> output(const onnx::RunOutputs& outputs, std::string_view name) {
  OrtValue* value = onnx::find_value(outputs, name);
  if (value == nullptr) return fail(fmt::format("Missing output: {}", name));
  return onnx::read_tensor<T>(value);
}

// An output state must be three-dimensional, whatever the step decides.
std::expected<void, EngineError> check_output_state(const onnx::RunOutputs& outputs, std::string_view name) {
  auto view = output<float>(outputs, name);
  if (!view) return std::unexpected(std::move(view.error()));
  if (view->shape.size() != 3)
    return fail(fmt::format("Output {} has shape {}, expected three dimensions", name, shape_text(view->shape)));
  return {};
}

// Index of the largest value; the first of equal maxima wins.
std::size_t argmax(std::span<const float> values) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i)
    if (values[i] > values[best]) best = i;
  return best;
}

// The decoder-joint's inputs of one call. The frame, the last token and the length
// are tensors made once and refilled before each step; the states are the zero
// states at first, then the output states of the last step that emitted a token,
// handed on as they came out of the run.
struct DecoderInputs {
  onnx::Value frame;  // [1, D, 1] float
  float* frame_data = nullptr;
  onnx::Value targets;  // [1, 1] int32
  std::int32_t* target_data = nullptr;
  onnx::Value target_length;  // [1] int32 = 1
  onnx::Value state_1, state_2;
};

std::expected<DecoderInputs, EngineError> decoder_inputs(std::size_t depth, onnx::Value state_1,
                                                         onnx::Value state_2) {
  DecoderInputs inputs;
  const std::vector<float> frame(depth, 0.0f);
  const std::int32_t one = 1;
  auto made_frame = onnx::make_tensor<float>({1, static_cast<std::int64_t>(depth), 1}, frame);
  if (!made_frame) return std::unexpected(std::move(made_frame.error()));
  auto made_targets = onnx::make_tensor<std::int32_t>({1, 1}, std::span(&one, 1));
  if (!made_targets) return std::unexpected(std::move(made_targets.error()));
  auto made_length = onnx::make_tensor<std::int32_t>({1}, std::span(&one, 1));
  if (!made_length) return std::unexpected(std::move(made_length.error()));
  auto frame_data = onnx::tensor_data(made_frame->get());
  if (!frame_data) return std::unexpected(std::move(frame_data.error()));
  auto target_data = onnx::tensor_data(made_targets->get());
  if (!target_data) return std::unexpected(std::move(target_data.error()));
  inputs.frame = std::move(*made_frame);
  inputs.frame_data = static_cast<float*>(*frame_data);
  inputs.targets = std::move(*made_targets);
  inputs.target_data = static_cast<std::int32_t*>(*target_data);
  inputs.target_length = std::move(*made_length);
  inputs.state_1 = std::move(state_1);
  inputs.state_2 = std::move(state_2);
  return inputs;
}

// What one decoder step decided, with the run's outputs for the states.
struct Step {
  std::uint32_t token = 0;
  std::size_t duration = 0;
  onnx::RunOutputs outputs;
};

std::expected<Step, EngineError> decoder_step(ParakeetModel& model, DecoderInputs& inputs,
                                              std::span<const float> frame, std::int32_t last_token,
                                              OrtRunOptions* run_options) {
  std::copy(frame.begin(), frame.end(), inputs.frame_data);
  *inputs.target_data = last_token;
  static constexpr const char* kNames[] = {"encoder_outputs", "targets", "target_length", "input_states_1",
                                           "input_states_2"};
  const OrtValue* values[] = {inputs.frame.get(), inputs.targets.get(), inputs.target_length.get(),
                              inputs.state_1.get(), inputs.state_2.get()};
  auto outputs = onnx::run(model.decoder_joint, run_options, kNames, values);
  if (!outputs) return std::unexpected(std::move(outputs.error()));

  auto logits = output<float>(*outputs, "outputs");
  if (!logits) return std::unexpected(std::move(logits.error()));
  if (auto ok = check_output_state(*outputs, "output_states_1"); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_output_state(*outputs, "output_states_2"); !ok) return std::unexpected(std::move(ok.error()));

  // The scores are the first entry along the leading axis.
  if (logits->shape.empty() || logits->shape[0] < 1)
    return fail(fmt::format("Decoder logits have shape {}, expected a leading axis", shape_text(logits->shape)));
  const std::size_t count = logits->data.size() / static_cast<std::size_t>(logits->shape[0]);
  const std::span<const float> scores = logits->data.first(count);
  if (model.vocab_size == 0 || count != model.vocab_size + kParakeetDurations ||
      !std::all_of(scores.begin(), scores.end(), [](float v) { return std::isfinite(v); }))
    return fail(std::string(kParakeetInvalidLogits));
  Step step;
  step.token = static_cast<std::uint32_t>(argmax(scores.first(model.vocab_size)));
  step.duration = argmax(scores.last(kParakeetDurations));
  step.outputs = std::move(*outputs);
  return step;
}

std::string build_text(const ParakeetModel& model, const std::vector<std::int32_t>& tokens) {
  std::string text;
  for (std::int32_t id : tokens)
    if (id >= 0 && static_cast<std::size_t>(id) < model.vocabulary.size()) text += model.vocabulary[id];
  return clean_up_spacing(text);
}

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Compiled on first use and kept for the life of the process (shared read-only by all
// threads; each match has its own match data).
const pcre2_code* cleanup_regex() {
  static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return std::unique_ptr<pcre2_code, CodeDeleter>(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kParakeetCleanupRegex.data()), kParakeetCleanupRegex.size(),
                      PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
  }();
  return code.get();
}

}  // namespace

void store_refusal(RefusalSlot& slot, std::string text) {
  std::lock_guard lock(slot.mutex);
  slot.text = std::move(text);
}

std::optional<std::string> read_refusal(RefusalSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.text;
}

std::string clean_up_spacing(std::string_view input) {
  const std::string text = is_valid_utf8(input) ? std::string(input) : to_utf8_lossy(input);
  const pcre2_code* code = cleanup_regex();
  if (code == nullptr) return text;  // the pattern is fixed, so this cannot happen
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!match) return text;

  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // Every alternative consumes exactly one white-space character, so matches never
  // come out empty and the scan always moves on.
  while (pos < text.size()) {
    const int rc = pcre2_match(code, subject, text.size(), pos, PCRE2_NO_UTF_CHECK, match.get(), nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    out.append(text, pos, ovector[0] - pos);
    if (rc >= 2 && ovector[2] != PCRE2_UNSET) out += ' ';
    pos = ovector[1];
  }
  out.append(text, pos);
  return out;
}

std::expected<std::string, EngineError> parakeet_tdt_transcribe(ParakeetModel& model, std::span<const float> samples,
                                                                OrtRunOptions* run_options, RefusalSlot& slot) {
  // Preprocessor: [1, N] with N = 4,000 + the input length.
  std::vector<float> waveform(kParakeetLeadingZeros + samples.size(), 0.0f);
  std::copy(samples.begin(), samples.end(), waveform.begin() + kParakeetLeadingZeros);
  const auto total = static_cast<std::int64_t>(waveform.size());
  auto waveforms = onnx::make_tensor<float>({1, total}, waveform);
  if (!waveforms) return std::unexpected(std::move(waveforms.error()));
  auto waveforms_lens = onnx::make_tensor<std::int64_t>({1}, std::span(&total, 1));
  if (!waveforms_lens) return std::unexpected(std::move(waveforms_lens.error()));
  static constexpr const char* kPreprocessorInputs[] = {"waveforms", "waveforms_lens"};
  const OrtValue* preprocessor_values[] = {waveforms->get(), waveforms_lens->get()};
  auto features = onnx::run(model.preprocessor, run_options, kPreprocessorInputs, preprocessor_values);
  if (!features) return std::unexpected(std::move(features.error()));
  waveform = {};

  // Encoder: the preprocessor's two outputs go in unchanged once their types are right.
  if (auto ok = output<float>(*features, "features"); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = output<std::int64_t>(*features, "features_lens"); !ok) return std::unexpected(std::move(ok.error()));
  static constexpr const char* kEncoderInputs[] = {"audio_signal", "length"};
  const OrtValue* encoder_values[] = {onnx::find_value(*features, "features"),
                                      onnx::find_value(*features, "features_lens")};
  auto encoded = onnx::run(model.encoder, run_options, kEncoderInputs, encoder_values);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  features = {};
  auto encoder_out = output<float>(*encoded, "outputs");
  if (!encoder_out) return std::unexpected(std::move(encoder_out.error()));
  auto encoded_lengths = output<std::int64_t>(*encoded, "encoded_lengths");
  if (!encoded_lengths) return std::unexpected(std::move(encoded_lengths.error()));

  // [1, D, T] -> [T, D] of the first batch entry, so that each frame is one row.
  const std::vector<std::int64_t>& shape = encoder_out->shape;
  if (shape.size() != 3 || shape[0] < 1)
    return fail(fmt::format("Encoder output has shape {}, expected [1, D, T]", shape_text(shape)));
  const auto depth = static_cast<std::size_t>(shape[1]);
  const auto frames = static_cast<std::size_t>(shape[2]);
  std::vector<float> rows(frames * depth);
  for (std::size_t d = 0; d < depth; ++d)
    for (std::size_t t = 0; t < frames; ++t) rows[t * depth + d] = encoder_out->data[d * frames + t];
  if (encoded_lengths->data.empty()) return fail("Encoder output encoded_lengths is empty");
  const auto frame_count = static_cast<std::uint64_t>(encoded_lengths->data[0]);
  encoded = {};

  // The state inputs are checked even when no decoder step will run.
  auto state_1 = initial_state(model.decoder_joint, "input_states_1");
  if (!state_1) return std::unexpected(std::move(state_1.error()));
  auto state_2 = initial_state(model.decoder_joint, "input_states_2");
  if (!state_2) return std::unexpected(std::move(state_2.error()));
  auto inputs = decoder_inputs(depth, std::move(*state_1), std::move(*state_2));
  if (!inputs) return std::unexpected(std::move(inputs.error()));

  std::vector<std::int32_t> tokens;
  std::uint64_t t = 0;
  int symbols_on_frame = 0;
  while (t < frame_count && t < frames) {
    if (auto refusal = read_refusal(slot)) return fail(std::move(*refusal));
    const std::int32_t last = tokens.empty() ? static_cast<std::int32_t>(model.blank_idx) : tokens.back();
    const std::span<const float> frame(rows.data() + t * depth, depth);
    auto step = decoder_step(model, *inputs, frame, last, run_options);
    if (!step) return std::unexpected(std::move(step.error()));

    // A blank keeps the old states; the new ones are dropped with the step.
    const bool blank = step->token == model.blank_idx;
    if (!blank) {
      tokens.push_back(static_cast<std::int32_t>(step->token));
      symbols_on_frame += 1;
      inputs->state_1 = onnx::take_value(step->outputs, "output_states_1");
      inputs->state_2 = onnx::take_value(step->outputs, "output_states_2");
    }
    std::uint64_t advance = step->duration;
    if (advance == 0 && (blank || symbols_on_frame >= kParakeetMaxSymbolsPerFrame)) advance = 1;
    if (advance != 0) symbols_on_frame = 0;
    t += advance;
  }
  return build_text(model, tokens);
}

}  // namespace tovalmie
