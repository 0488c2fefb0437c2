// The error of both speech engines, their loaders and the ONNX Runtime layer, with its
// two text forms. The display form is what users read ("inference error: ..."); the
// debug form names the variant and quotes its payload, for the load failures that the
// engine holder reports ("Failed to load Parakeet model: Inference(\"...\")").
//
// Plain values; every function is thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tovalmie {

// An input/output error: one from the operating system, or one made from a kind and a
// message (for data that was read but is wrong).
struct IoError {
  enum class Source { Os, Custom };
  Source source = Source::Os;
  std::string kind;     // Custom: the kind's name, e.g. "InvalidData"
  std::string message;  // Os: the OS error text ("No such file or directory (os error 2)")
};

IoError io_error_os(std::string os_error_text);
IoError io_error_custom(std::string kind, std::string message);

// The error's own text: the OS error text or the custom message.
std::string fmt_io_error(const IoError& error);
// Os { message: "..." } or Custom { kind: K, error: "M" }.
std::string fmt_io_error_debug(const IoError& error);

enum class EngineErrorKind { ModelNotFound, Inference, Audio, Config, Io, Other };

struct EngineError {
  EngineErrorKind kind = EngineErrorKind::Inference;
  // ModelNotFound: the path as text. Inference, Audio, Config: the text. Other: the
  // inner error's own text.
  std::string text;
  IoError io;               // Io only
  std::string other_debug;  // Other only: the inner error's debug description
};

EngineError engine_model_not_found(const std::filesystem::path& path);
EngineError engine_inference(std::string text);
EngineError engine_audio(std::string text);
EngineError engine_config(std::string text);
EngineError engine_io(IoError error);
EngineError engine_other(std::string text, std::string debug);

// "model not found: {}", "inference error: {}", "audio error: {}", "config error: {}",
// the I/O error's own text, the inner error's own text.
std::string fmt_engine_error(const EngineError& error);
// ModelNotFound("/p"), Inference("t"), Audio("t"), Config("t"), Io(<io debug>), Other(<debug>).
std::string fmt_engine_error_debug(const EngineError& error);

// `text` in double quotes with ", \ and control characters escaped by a backslash:
// \n \r \t \0 by name, any other control character as \u{hex}.
std::string debug_quoted(std::string_view text);

}  // namespace tovalmie
