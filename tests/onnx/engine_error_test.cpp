/*
 * Checks the two text forms of engine errors, one for display and one for debugging, and the
 * quoting that the debug form uses. An error made by one of the engine_ functions carries a kind
 * and a text. The display form puts a readable prefix before the text for most kinds, while the
 * debug form names the kind and quotes the content.
 */
#include "onnx/engine_error.h"

#include <gtest/gtest.h>

namespace tovalmie {
namespace {

TEST(EngineError, DisplayAndDebugForms) {
  // The I/O and other kinds show their inner text without a prefix. For the other kind the debug
  // text is handed in ready-made and is not quoted again.
  const struct {
    EngineError error;
    std::string display, debug;
  } cases[] = {
      {engine_model_not_found("/m/encoder_model.onnx"), "model not found: /m/encoder_model.onnx",
       "ModelNotFound(\"/m/encoder_model.onnx\")"},
      {engine_inference("File at `/m/x.onnx` does not exist"), "inference error: File at `/m/x.onnx` does not exist",
       "Inference(\"File at `/m/x.onnx` does not exist\")"},
      {engine_audio("bad \"rate\""), "audio error: bad \"rate\"", "Audio(\"bad \\\"rate\\\"\")"},
      {engine_config("No vocabulary found in tokenizer.json"), "config error: No vocabulary found in tokenizer.json",
       "Config(\"No vocabulary found in tokenizer.json\")"},
      {engine_io(io_error_custom("InvalidData", "Missing <blk> token in vocabulary")),
       "Missing <blk> token in vocabulary",
       "Io(Custom { kind: InvalidData, error: \"Missing <blk> token in vocabulary\" })"},
      {engine_io(io_error_os("No such file or directory (os error 2)")), "No such file or directory (os error 2)",
       "Io(Os { message: \"No such file or directory (os error 2)\" })"},
      {engine_other("inner text", "Inner { code: 3 }"), "inner text", "Other(Inner { code: 3 })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(fmt_engine_error(c.error), c.display);
    EXPECT_EQ(fmt_engine_error_debug(c.error), c.debug);
  }
}

TEST(EngineError, DebugQuotingEscapes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
      {"line\nfeed\r\ttab", "\"line\\nfeed\\r\\ttab\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"esc\x1b del\x7f c1\u0085", "\"esc\\u{1b} del\\u{7f} c1\\u{85}\""},
      {"caf\u00e9 \u2581 'q'", "\"caf\u00e9 \u2581 'q'\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(debug_quoted(c.in), c.out);
  }
}

}  // namespace
}  // namespace tovalmie
