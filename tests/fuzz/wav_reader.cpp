// A WAV file as the reader opens it and the crash repair rewrites it, then as the
// reader opens the repaired file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/wav.h"
#include "fuzz_support.h"
#include "recording/track_repair.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = tovalmie::fuzz::scratch_file("track.wav", data, size);
  if (auto reader = tovalmie::open_wav_reader(path)) {
    std::vector<std::int16_t> samples(4096);
    for (int round = 0; round < 64; ++round) {
      auto got = tovalmie::read_wav_samples(*reader, samples);
      if (!got || *got == 0) break;
    }
  }
  (void)tovalmie::track_duration_seconds(path);
  if (tovalmie::repair_interrupted_track(path)) {
    // The repair never shortens a file and only rewrites the two size fields.
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) < size) __builtin_trap();
    (void)tovalmie::track_has_audio(path);
    (void)tovalmie::track_duration_seconds(path);
  }
  return 0;
}
