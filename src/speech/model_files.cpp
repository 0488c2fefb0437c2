/*
 * Opens ONNX models, chooses between the plain and the quantised file of a model, and reads a
 * vocabulary text file into a list indexed by token id. The functions keep no shared state. The
 * path load_model_variant returns may name a file that is not there; create_onnx_session makes
 * that check when it is given the path. Vocabulary lines that do not parse are skipped, so only an
 * unreadable file or invalid UTF-8 makes load_vocabulary fail.
 */
#include "speech/model_files.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

// Ids past this are treated like numbers that overflow: the line is skipped. Real
// vocabularies hold a few thousand pieces, and the list is as long as the highest id,
// so one absurd id must not be able to exhaust the memory.
constexpr std::uint64_t kMaxVocabularyId = (1u << 20) - 1;

bool path_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// An unsigned decimal id: digits with an optional leading "+", within the limit.
std::optional<std::uint32_t> parse_vocab_id(std::string_view text) {
  // One sign at most is dropped: "+7" gives 7, while "++7" stops at the second plus and a lone "+"
  // is refused as empty.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is at most 1048575 before the next multiplication and
    // cannot wrap, however long the text is.
    if (value > kMaxVocabularyId) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::expected<onnx::Session, EngineError> create_onnx_session(const fs::path& path) {
  if (!path_exists(path)) return std::unexpected(engine_inference(fmt::format("File at `{}` does not exist", path.string())));
  auto session = onnx::create_session(path);
  if (!session) return session;
  for (const onnx::ValueInfo& input : session->inputs)
    log_info(kLogModelFiles, "Model input: name={}, type={}", input.name, onnx::describe_value_info(input));
  for (const onnx::ValueInfo& output : session->outputs)
    log_info(kLogModelFiles, "Model output: name={}, type={}", output.name, onnx::describe_value_info(output));
  return session;
}

fs::path load_model_variant(const fs::path& folder, std::string_view stem, Quantization quantization) {
  const fs::path plain = folder / fmt::format("{}.onnx", stem);
  if (quantization == Quantization::None) return plain;
  const std::string_view suffix = quantization == Quantization::Fp16 ? "fp16" : "int8";
  const fs::path candidate = folder / fmt::format("{}.{}.onnx", stem, suffix);
  if (path_exists(candidate)) {
    log_info(kLogModelFiles, "Loading {} model: {}", suffix, candidate.string());
    return candidate;
  }
  log_warn(kLogModelFiles, "{} model not found at {}, falling back to {}.onnx", suffix, candidate.string(), stem);
  return plain;
}

std::expected<Vocabulary, IoError> load_vocabulary(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(io_error_os(std::move(text.error())));
  if (!is_valid_utf8(*text)) return std::unexpected(io_error_custom("InvalidData", "stream did not contain valid UTF-8"));

  struct Entry {
    std::string_view token;
    std::uint32_t id;
  };
  std::vector<Entry> entries;
  std::uint32_t highest = 0;
  Vocabulary vocabulary;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_end(line);
    // Split at every single space: "b  4" gives "b", "" and "4", so its id is empty.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    // The token is a view into text, which must stay alive and unchanged until the last loop has
    // copied the pieces out.
    const std::string_view token = line.substr(0, space);
    const std::string_view after = line.substr(space + 1);
    const auto id = parse_vocab_id(after.substr(0, after.find(' ')));
    if (!id) continue;
    entries.push_back({token, *id});
    highest = std::max(highest, *id);
    if (token == "<blk>") vocabulary.blank = *id;
  }
  // Sized only now because ids may come in any order. Ids 0 and 3 alone give four entries with 1
  // and 2 empty, and a file without usable lines gives one empty entry.
  vocabulary.tokens.assign(static_cast<std::size_t>(highest) + 1, std::string());
  // Entries are applied in file order, so the last line with a given id wins.
  for (const Entry& entry : entries) vocabulary.tokens[entry.id] = replace_word_marker(entry.token);
  log_info(kLogModelFiles, "Loaded {} vocab tokens from {}", vocabulary.tokens.size(), path.string());
  return vocabulary;
}

std::string replace_word_marker(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // The marker is three bytes in UTF-8 and becomes one, so the output never outgrows the
    // reserved size. Other bytes are copied one by one, valid UTF-8 or not.
    if (text.substr(pos).starts_with(kWordMarker)) {
      out += ' ';
      pos += kWordMarker.size();
    } else {
      out += text[pos++];
    }
  }
  return out;
}

}  // namespace tovalmie
