/*
 * Builds the engine error values and renders them as text. Each builder fills just the fields its
 * kind uses and leaves the others empty; the two formatters then switch on the kind to choose
 * which field to read. I/O errors nest inside engine errors, so their formatters are called from
 * the engine ones, and the debug forms share one quoting function.
 */
#include "onnx/engine_error.h"

#include <fmt/format.h>

#include "util/text.h"

namespace tovalmie {

IoError io_error_os(std::string os_error_text) { return {IoError::Source::Os, {}, std::move(os_error_text)}; }

IoError io_error_custom(std::string kind, std::string message) {
  return {IoError::Source::Custom, std::move(kind), std::move(message)};
}

std::string fmt_io_error(const IoError& error) { return error.message; }

std::string fmt_io_error_debug(const IoError& error) {
  // In the format strings here a doubled brace prints one brace, so the result reads Custom {
  // kind: InvalidData, error: "bad header" }. The kind is printed bare; the message is quoted.
  if (error.source == IoError::Source::Custom)
    return fmt::format("Custom {{ kind: {}, error: {} }}", error.kind, debug_quoted(error.message));
  return fmt::format("Os {{ message: {} }}", debug_quoted(error.message));
}

EngineError engine_model_not_found(const std::filesystem::path& path) {
  // The initialisers follow the field order kind, text, io, other_debug, so reordering the
  // struct's fields would break these builders.
  return {EngineErrorKind::ModelNotFound, path.string(), {}, {}};
}
EngineError engine_inference(std::string text) { return {EngineErrorKind::Inference, std::move(text), {}, {}}; }
EngineError engine_audio(std::string text) { return {EngineErrorKind::Audio, std::move(text), {}, {}}; }
EngineError engine_config(std::string text) { return {EngineErrorKind::Config, std::move(text), {}, {}}; }
EngineError engine_io(IoError error) { return {EngineErrorKind::Io, {}, std::move(error), {}}; }
EngineError engine_other(std::string text, std::string debug) {
  return {EngineErrorKind::Other, std::move(text), {}, std::move(debug)};
}

std::string fmt_engine_error(const EngineError& error) {
  switch (error.kind) {
    case EngineErrorKind::ModelNotFound: return fmt::format("model not found: {}", error.text);
    case EngineErrorKind::Inference: return fmt::format("inference error: {}", error.text);
    case EngineErrorKind::Audio: return fmt::format("audio error: {}", error.text);
    case EngineErrorKind::Config: return fmt::format("config error: {}", error.text);
    case EngineErrorKind::Io: return fmt_io_error(error.io);
    case EngineErrorKind::Other: return error.text;
  }
  // The switch handles each enumerator; this return is reached only by a kind value outside the
  // enum.
  return error.text;
}

std::string fmt_engine_error_debug(const EngineError& error) {
  switch (error.kind) {
    case EngineErrorKind::ModelNotFound: return fmt::format("ModelNotFound({})", debug_quoted(error.text));
    case EngineErrorKind::Inference: return fmt::format("Inference({})", debug_quoted(error.text));
    case EngineErrorKind::Audio: return fmt::format("Audio({})", debug_quoted(error.text));
    case EngineErrorKind::Config: return fmt::format("Config({})", debug_quoted(error.text));
    case EngineErrorKind::Io: return fmt::format("Io({})", fmt_io_error_debug(error.io));
    // The inner error's debug text is already in its final form, so quoting it again would escape
    // its quotes twice.
    case EngineErrorKind::Other: return fmt::format("Other({})", error.other_debug);
  }
  return error.text;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  // Walks the text one decoded unit at a time, so a multi-byte character is copied whole. The loop
  // relies on each unit having a length of at least 1 to move forward.
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit unit = decode_utf8_at(text, pos);
    const char32_t c = unit.value;
    if (unit.valid && c == '"') {
      out += "\\\"";
    } else if (unit.valid && c == '\\') {
      out += "\\\\";
    } else if (unit.valid && c == '\n') {
      out += "\\n";
    } else if (unit.valid && c == '\r') {
      out += "\\r";
    } else if (unit.valid && c == '\t') {
      out += "\\t";
    } else if (unit.valid && c == 0) {
      // Tested before the general control case, which would otherwise be the one to handle a zero
      // character.
      out += "\\0";
    } else if (unit.valid && is_control(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(pos, unit.length));  // ill-formed bytes pass through as they are
    }
    pos += unit.length;
  }
  out += '"';
  return out;
}

}  // namespace tovalmie
