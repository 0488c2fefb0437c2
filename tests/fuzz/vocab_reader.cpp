// vocab.txt of a downloaded model folder.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "speech/transcribe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto vocabulary = tovalmie::load_vocabulary(tovalmie::fuzz::scratch_file("vocab.txt", data, size));
  // With 3 tokens a blank index may be 0 to 2. The emptiness check must come first, because back()
  // on an empty list is undefined.
  if (vocabulary) {
    if (vocabulary->tokens.empty()) __builtin_trap();
    if (vocabulary->blank && *vocabulary->blank >= vocabulary->tokens.size()) __builtin_trap();
    (void)tovalmie::replace_word_marker(vocabulary->tokens.back());
  }
  return 0;
}
