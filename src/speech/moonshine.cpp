/*
 * Turns audio samples into text with a Moonshine encoder and decoder. load_moonshine_model builds
 * the model from a folder, moonshine_transcribe runs the encoder once and then the decoder one
 * token at a time, and moonshine_tokens_to_text joins the resulting ids into a string. Between
 * decoder steps the state lives in a cache local to the call, whose tensors go in as "past" inputs
 * and come back as "present" outputs. moonshine_max_length derives a step limit from the sample
 * count, which fits the max_length of moonshine_transcribe. The first error ends a call, and no
 * partial result is returned.
 */
#include "speech/moonshine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "speech/model_files.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

// Samples must already be at this rate: nothing here resamples, and every duration is the sample
// count divided by it.
constexpr float kMoonshineSampleRate = 16000.0f;
// Both ends are included, so 1600 to 1024000 samples pass.
constexpr float kMinSeconds = 0.1f;
constexpr float kMaxSeconds = 64.0f;

// Tokens per second of audio, by variant number.
constexpr std::array<std::uint32_t, 9> kTokenRates = {6, 13, 13, 13, 13, 8, 13, 6, 6};

std::unexpected<EngineError> fail(std::string text) { return std::unexpected(engine_inference(std::move(text))); }

bool path_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// A JSON number that can be a token id: a non-negative integer within 32 bits. Larger
// ids would wrap onto other tokens, so they are skipped like any other bad value.
std::optional<std::uint32_t> token_id(const nlohmann::json& value) {
  // The JSON parser marks only integers written without a minus sign as unsigned, so -5, 5.0 and
  // "5" are all refused.
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto id = value.get<std::uint64_t>();
  if (id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

std::vector<std::string> input_names(const onnx::Session& session) {
  std::vector<std::string> names;
  names.reserve(session.inputs.size());
  for (const onnx::ValueInfo& input : session.inputs) names.push_back(input.name);
  return names;
}

// Used to pass a mask only to a model that declares it, since ONNX Runtime rejects a run that
// feeds an unknown input name.
bool declares(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// One cache entry: its input and output names, and whether it belongs to the
// decoder's own history (replaced every step) or to the encoder (first step only).
struct CacheEntry {
  // Each run is given pointers into these strings, so an entry must not be renamed or moved while
  // the decoder runs.
  std::string past;
  std::string present;
  bool decoder = false;
  onnx::Value value;
};

// Makes four tensors per layer: decoder key, decoder value, encoder key, encoder value. Layer 0
// starts with "past_key_values.0.decoder.key", whose next value is read from
// "present.0.decoder.key". The decoder run needs all of them as inputs from the first step on,
// even though they are empty.
std::expected<std::vector<CacheEntry>, EngineError> empty_cache() {
  std::vector<CacheEntry> cache;
  // [0, 8, 1, 52] float: no entries yet; the first step ignores them.
  const std::array<std::int64_t, 4> shape = {0, kMoonshineKvHeads, 1, kMoonshineHeadSize};
  for (int layer = 0; layer < kMoonshineLayers; ++layer)
    for (const std::string_view part : {"decoder", "encoder"})
      for (const std::string_view kind : {"key", "value"}) {
        auto value = onnx::make_tensor<float>(shape, std::span<const float>());
        if (!value) return std::unexpected(std::move(value.error()));
        cache.push_back({fmt::format("past_key_values.{}.{}.{}", layer, part, kind),
                         fmt::format("present.{}.{}.{}", layer, part, kind), part == "decoder", std::move(*value)});
      }
  return cache;
}

// Index of the largest value, scanning up from -infinity and moving only on a strictly
// larger value: the lowest index wins a tie, and a row of NaN gives 0.
std::size_t argmax(std::span<const float> row) {
  float best = -std::numeric_limits<float>::infinity();
  std::size_t index = 0;
  for (std::size_t i = 0; i < row.size(); ++i)
    if (row[i] > best) {
      best = row[i];
      index = i;
    }
  return index;
}

// The newest position's scores: row S - 1 of logits [1, S, V].
std::expected<std::span<const float>, EngineError> last_logits_row(const onnx::TensorView<float>& logits) {
  const auto& shape = logits.shape;
  // The checks also protect the arithmetic below: with S at 0, S - 1 would wrap to a huge offset.
  if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1 || shape[2] < 1)
    return fail(fmt::format("Decoder logits have shape [{}], expected [1, S, V]", fmt::join(shape, ", ")));
  const auto width = static_cast<std::size_t>(shape[2]);
  // With S = 3 and V = 10 the row starts at 20 and holds ten scores. It is a view into the output
  // tensor, so the run's outputs must outlive it.
  return logits.data.subspan((static_cast<std::size_t>(shape[1]) - 1) * width, width);
}

// Reads an output that must be a float tensor; null when the model gives no output of
// that name.
std::expected<onnx::Value, EngineError> take_float_output(onnx::RunOutputs& outputs, std::string_view name) {
  onnx::Value value = onnx::take_value(outputs, name);
  // A missing output is not an error here. Callers must test the value itself as well as the
  // result, and each decides what absence means.
  if (!value) return value;
  if (auto checked = onnx::read_tensor<float>(value.get()); !checked) return std::unexpected(std::move(checked.error()));
  return value;
}

// "<0xHH>" or "<0x+H>": the byte it names.
std::optional<unsigned char> byte_piece(std::string_view token) {
  if (token.size() != 6 || !token.starts_with("<0x") || !token.ends_with('>')) return std::nullopt;
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const int low = hex(token[4]);
  if (low < 0) return std::nullopt;
  // The plus takes the place of the high digit, so "<0x+A>" gives 10, the same as "<0x0A>".
  if (token[3] == '+') return static_cast<unsigned char>(low);
  const int high = hex(token[3]);
  if (high < 0) return std::nullopt;
  // For "<0xE2>" this is 14 * 16 + 2 = 226.
  return static_cast<unsigned char>(high * 16 + low);
}

}  // namespace

// Reverses the file's token-to-id map into id-to-token and collects the ids of special tokens. An
// entry with an unusable id is skipped, whereas an unreadable file, malformed JSON or an empty
// vocabulary fails the whole read.
std::expected<MoonshineTokenizer, EngineError> read_moonshine_tokenizer(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(engine_io(io_error_os(std::move(text.error()))));
  auto document = parse_json_value(*text);
  if (!document) return std::unexpected(engine_config(error_text(document.error())));

  MoonshineTokenizer tokenizer;
  const auto model = document->find("model");
  if (model != document->end() && model->is_object()) {
    // When two tokens share an id, the later one in key order replaces the earlier.
    const auto vocab = model->find("vocab");
    // nlohmann keeps object members sorted by the bytes of their keys.
    if (vocab != model->end() && vocab->is_object())
      for (const auto& [token, value] : vocab->items())
        if (const auto id = token_id(value)) tokenizer.vocabulary.insert_or_assign(*id, token);
  }
  // This also covers a missing "model" or "vocab" and a vocabulary in which no id was usable, as
  // each of them leaves the map empty.
  if (tokenizer.vocabulary.empty()) return std::unexpected(engine_config(std::string(kMoonshineNoVocabulary)));

  // The list is optional: without it no id counts as special.
  const auto added = document->find("added_tokens");
  if (added != document->end() && added->is_array())
    for (const nlohmann::json& entry : *added) {
      if (!entry.is_object()) continue;
      const auto special = entry.find("special");
      const auto id = entry.find("id");
      if (special == entry.end() || !special->is_boolean() || !special->get<bool>() || id == entry.end()) continue;
      if (const auto value = token_id(*id)) tokenizer.special_ids.push_back(*value);
    }
  return tokenizer;
}

std::expected<MoonshineModel, EngineError> load_moonshine_model(const fs::path& folder) {
  const fs::path encoder_path = folder / "encoder_model.onnx";
  const fs::path decoder_path = folder / "decoder_model_merged.onnx";
  // Both files are looked for before either session is made, so a missing decoder is reported
  // without first loading the encoder.
  if (!path_exists(encoder_path)) return std::unexpected(engine_model_not_found(encoder_path));
  if (!path_exists(decoder_path)) return std::unexpected(engine_model_not_found(decoder_path));

  log_info(kLogMoonshine, "Loading Moonshine encoder from {}...", debug_quoted(encoder_path.string()));
  auto encoder = create_onnx_session(encoder_path);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  log_info(kLogMoonshine, "Loading Moonshine decoder from {}...", debug_quoted(decoder_path.string()));
  auto decoder = create_onnx_session(decoder_path);
  if (!decoder) return std::unexpected(std::move(decoder.error()));

  auto tokenizer = read_moonshine_tokenizer(folder / "tokenizer.json");
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));

  MoonshineModel model;
  // The names are copied before the sessions are moved into the model below; after the moves the
  // sources could no longer be relied on.
  model.encoder_inputs = input_names(*encoder);
  model.decoder_inputs = input_names(*decoder);
  model.encoder = std::move(*encoder);
  model.decoder = std::move(*decoder);
  model.vocabulary = std::move(tokenizer->vocabulary);
  model.special_ids = std::move(tokenizer->special_ids);
  model.variant = kMoonshineVariant;
  return model;
}

// Greedy decoding: each step takes the highest-scoring token and feeds it to the next. The result
// begins with the start token and leaves out the end token, so it holds at most max_length + 1
// ids. With max_length 0 the encoder still runs and only the start token comes back.
std::expected<std::vector<std::int64_t>, EngineError> moonshine_transcribe(MoonshineModel& model,
                                                                           std::span<const float> samples,
                                                                           std::uint64_t max_length) {
  const float seconds = static_cast<float>(samples.size()) / kMoonshineSampleRate;
  if (seconds < kMinSeconds || seconds > kMaxSeconds)
    return fail(fmt::format("Audio duration must be between 0.1s and 64s, got {:.2f}s", seconds));
  const auto count = static_cast<std::int64_t>(samples.size());

  // The masks say "every sample is real": [1, N] int64 of ones, made once per call.
  std::optional<onnx::Value> mask;
  const bool encoder_mask = declares(model.encoder_inputs, "attention_mask");
  const bool decoder_mask = declares(model.decoder_inputs, "encoder_attention_mask");
  if (encoder_mask || decoder_mask) {
    const std::vector<std::int64_t> ones(samples.size(), 1);
    auto made = onnx::make_tensor<std::int64_t>({1, count}, ones);
    if (!made) return std::unexpected(std::move(made.error()));
    // One tensor serves the encoder and every decoder step, so it has to live until the loop ends.
    mask = std::move(*made);
  }

  auto input_values = onnx::make_tensor<float>({1, count}, samples);
  if (!input_values) return std::unexpected(std::move(input_values.error()));
  // Names and values are matched by position: whatever is added to one list must be added to the
  // other at the same place.
  std::vector<const char*> encoder_names = {"input_values"};
  std::vector<const OrtValue*> encoder_values = {input_values->get()};
  if (encoder_mask) {
    encoder_names.push_back("attention_mask");
    encoder_values.push_back(mask->get());
  }
  auto encoded = onnx::run(model.encoder, nullptr, encoder_names, encoder_values);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  auto hidden = take_float_output(*encoded, "last_hidden_state");
  if (!hidden) return std::unexpected(std::move(hidden.error()));
  if (!*hidden) return fail("Missing output: last_hidden_state");

  auto cache = empty_cache();
  if (!cache) return std::unexpected(std::move(cache.error()));
  std::vector<std::int64_t> tokens = {kMoonshineStartToken};
  // Only the newest token is fed in; the cache carries what the decoder needs of the earlier ones.
  std::int64_t next_input = kMoonshineStartToken;
  // Empty until a token is chosen, so the first choice never counts as a repeat, even if it equals
  // the start token.
  std::optional<std::int64_t> last_token;
  int repeats = 0;

  for (std::uint64_t step = 0; step < max_length; ++step) {
    // False on the first step, when the cache is still empty, and true from then on.
    const bool use_cache = step > 0;
    auto input_ids = onnx::make_tensor<std::int64_t>({1, 1}, std::span(&next_input, 1));
    if (!input_ids) return std::unexpected(std::move(input_ids.error()));
    auto branch = onnx::make_tensor<bool>({1}, std::span(&use_cache, 1));
    if (!branch) return std::unexpected(std::move(branch.error()));

    std::vector<const char*> names = {"input_ids", "encoder_hidden_states", "use_cache_branch"};
    std::vector<const OrtValue*> values = {input_ids->get(), hidden->get(), branch->get()};
    if (decoder_mask) {
      names.push_back("encoder_attention_mask");
      values.push_back(mask->get());
    }
    for (const CacheEntry& entry : *cache) {
      names.push_back(entry.past.c_str());
      values.push_back(entry.value.get());
    }
    auto outputs = onnx::run(model.decoder, nullptr, names, values);
    if (!outputs) return std::unexpected(std::move(outputs.error()));

    OrtValue* logits_value = onnx::find_value(*outputs, "logits");
    if (logits_value == nullptr) return fail("Missing output: logits");
    auto logits = onnx::read_tensor<float>(logits_value);
    if (!logits) return std::unexpected(std::move(logits.error()));
    auto row = last_logits_row(*logits);
    if (!row) return std::unexpected(std::move(row.error()));
    const auto token = static_cast<std::int64_t>(argmax(*row));

    // Leaving before the push keeps the end token out of the result.
    if (token == kMoonshineEndToken) break;
    if (token == last_token) {
      ++repeats;
      // The token that goes over the limit is not added. With a limit of 2, a third 7 in a row
      // raises repeats to 3 and stops the loop, leaving two 7s in the result.
      if (repeats > kMoonshineMaxRepeats) {
        log_warn(kLogMoonshine, "Greedy decode: token {} repeated {} consecutive times, stopping", token, repeats);
        break;
      }
    } else {
      repeats = 1;
    }
    last_token = token;
    tokens.push_back(token);
    next_input = token;

    // The encoder entries come from the first step only; later steps reuse them.
    for (CacheEntry& entry : *cache) {
      if (step > 0 && !entry.decoder) continue;
      // The outputs last only for this step, so the tensors needed next are moved out of them. The
      // logits have already been used by now.
      auto present = take_float_output(*outputs, entry.present);
      if (!present) return std::unexpected(std::move(present.error()));
      // An output the model does not give leaves the entry's previous tensor in place.
      if (*present) entry.value = std::move(*present);
    }
  }
  return tokens;
}

std::uint32_t moonshine_token_rate(std::uint8_t variant) {
  // Variant 5 gives 8 tokens per second. A number past the end of the table uses the rate of
  // kMoonshineVariant instead of reading out of bounds.
  return kTokenRates[variant < kTokenRates.size() ? variant : kMoonshineVariant];
}

// Rounds up, so a started token counts as a whole one: 24000 samples are 1.5 seconds, which at 13
// tokens per second is 19.5 and gives 20. No samples give 0.
std::uint64_t moonshine_max_length(std::uint8_t variant, std::size_t sample_count) {
  const float seconds = static_cast<float>(sample_count) / kMoonshineSampleRate;
  const float limit = std::ceil(seconds * static_cast<float>(moonshine_token_rate(variant)));
  return limit > 0.0f ? static_cast<std::uint64_t>(limit) : 0;
}

std::string moonshine_tokens_to_text(const MoonshineModel& model, std::span<const std::int64_t> ids) {
  // Pieces are gathered as raw bytes and decoded only once at the end, because one character may
  // be spread over several byte pieces: "<0xC3>" and "<0xA9>" together make a single "é".
  std::string bytes;
  for (const std::int64_t id : ids) {
    // The map's keys are 32 bits wide. Without this test an id of 4294967296 would wrap to 0 and
    // print another token's text.
    if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) continue;
    const auto key = static_cast<std::uint32_t>(id);
    // The start token that moonshine_transcribe puts first is dropped here when the tokenizer
    // lists it as special.
    if (std::find(model.special_ids.begin(), model.special_ids.end(), key) != model.special_ids.end()) continue;
    const auto found = model.vocabulary.find(key);
    if (found == model.vocabulary.end()) continue;
    if (const auto byte = byte_piece(found->second))
      bytes += static_cast<char>(*byte);
    else
      bytes += replace_word_marker(found->second);
  }
  std::string text = to_utf8_lossy(bytes);
  // A first piece that begins with the word marker leaves a space in front of the text. Just one
  // is removed, so further leading spaces stay.
  if (text.starts_with(' ')) text.erase(0, 1);
  return text;
}

}  // namespace tovalmie
