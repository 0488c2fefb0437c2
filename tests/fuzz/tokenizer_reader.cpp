// tokenizer.json of a downloaded model folder.
#include <cstddef>
#include <cstdint>

#include "speech/moonshine.h"
#include "fuzz_support.h"

// The reader takes a path, so each input first replaces the same file in the scratch folder.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tovalmie::read_moonshine_tokenizer(tovalmie::fuzz::scratch_file("tokenizer.json", data, size));
  return 0;
}
