// WAV files of 16-bit signed PCM: the tracks a recording writes and the 16 kHz mix.
//
// Files written here have the canonical 44-byte header (all integers little-endian):
//
//   0 "RIFF" | 4 u32 RIFF size = data size + 36 | 8 "WAVE"
//   12 "fmt " | 16 u32 16 | 20 u16 1 (PCM) | 22 u16 channels | 24 u32 sample rate
//   28 u32 byte rate = rate x block align | 32 u16 block align = 2 x channels | 34 u16 16
//   36 "data" | 40 u32 data size in bytes | samples from offset 44
//
// Invariants of a file while a `WavWriter` owns it:
// - The header is written whole at creation with both sizes for an empty data chunk, so
//   a file cut short at any point after creation still starts with a valid header.
// - The two size fields change only in `update_wav_header`, `finalize_wav_writer` and
//   `close_wav_writer`, and then describe exactly the samples on disk at that moment
//   (whole frames), so after a crash they lag the bytes on disk, never lead them.
// - The data chunk never passes `kMaxWavDataBytes`: the RIFF size must fit 32 bits.
//
// Reading accepts any RIFF/WAVE file whose "fmt " chunk says 16-bit PCM and that has a
// "data" chunk, with other chunks skipped. A data size the writer never finalised is
// read as follows: a size smaller than the bytes on disk is trusted (the repair of an
// interrupted track extends it), a size larger than the bytes on disk (a placeholder or
// a cut copy) is cut to the whole samples present. The RIFF size is not checked.
//
// Error texts are short sentences or OS error texts ("No space left on device (os error
// 28)"); callers put them in their own messages.
//
// Threads: a writer or reader belongs to one thread at a time; the functions lock nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "util/fs.h"

namespace tovalmie {

inline constexpr std::size_t kWavHeaderBytes = 44;
// The largest data chunk whose RIFF size (data + 36) still fits 32 bits.
inline constexpr std::uint32_t kMaxWavDataBytes = 0xFFFFFFDBu;
// Samples are collected in memory up to this many bytes between writes: more than
// half a second of a 48 kHz mono track, so a recording's writer makes one write per
// header rewrite instead of several.
inline constexpr std::size_t kWavWriteBufferBytes = 64 * 1024;

// Layout of 16-bit PCM audio; the block align is 2 x channels.
struct WavSpec {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 0;
};

// The canonical header for `spec` with a data chunk of `data_bytes` bytes.
std::array<std::uint8_t, kWavHeaderBytes> canonical_wav_header(const WavSpec& spec, std::uint32_t data_bytes);

// Sets the size fields of the canonical header in the open file `fd`: the RIFF size
// (offset 4) to `data_bytes` + 36, then the data size (offset 40) to `data_bytes`. The
// file position does not move. The error is the OS error text.
std::expected<void, std::string> write_wav_sizes(int fd, std::uint32_t data_bytes);

// A WAV file being written. Samples go through `buffer`; `data_bytes` counts every
// sample byte accepted so far, buffered or not. Destroying a writer that was neither
// finalised nor closed closes it (`close_wav_writer`).
struct WavWriter {
  UniqueFd file;
  WavSpec spec;
  std::string buffer;
  std::uint64_t data_bytes = 0;

  WavWriter() = default;
  WavWriter(WavWriter&&) noexcept = default;
  WavWriter& operator=(WavWriter&& other) noexcept;
  ~WavWriter();
};

// Creates `path` (mode 0600; an existing file is truncated and keeps its mode) and
// writes the header of an empty data chunk. `spec.channels` must be at least 1.
std::expected<WavWriter, std::string> create_wav_writer(const std::filesystem::path& path, const WavSpec& spec);

// Appends samples (frames interleaved by channel). Refuses, writing nothing, a batch
// that would take the data chunk past `kMaxWavDataBytes` ("The WAV file would pass
// the 4 GiB limit of its format").
std::expected<void, std::string> write_wav_samples(WavWriter& writer, std::span<const std::int16_t> samples);

// Appends `count` zero samples, with the same limit.
std::expected<void, std::string> write_wav_silence(WavWriter& writer, std::uint64_t count);

// Writes the buffer out and sets both header sizes to the whole frames on disk. The
// write position is not moved: later samples continue where they left off.
std::expected<void, std::string> update_wav_header(WavWriter& writer);

// Writes the buffer and the final sizes and closes the file (a close error counts).
// The writer is empty afterwards, whatever the outcome.
std::expected<void, std::string> finalize_wav_writer(WavWriter& writer);

// The failure path: does what finalisation does but ignores every error, so an
// abandoned file keeps a header that matches its samples. Empty writers are skipped.
void close_wav_writer(WavWriter& writer);

// An open WAV file of 16-bit PCM, read sample by sample in file order.
struct WavReader {
  UniqueFd file;
  WavSpec spec;
  std::uint64_t data_offset = 0;    // file offset of the first sample
  std::uint64_t total_samples = 0;  // samples in the data chunk, all channels together
  std::uint64_t next_sample = 0;    // samples already read
};

// Opens `path` and reads its header as described above.
std::expected<WavReader, std::string> open_wav_reader(const std::filesystem::path& path);

// Reads up to `out.size()` samples; the count is smaller only at the end of the data,
// and 0 at the end. A file that shrinks while it is read is an error.
std::expected<std::size_t, std::string> read_wav_samples(WavReader& reader, std::span<std::int16_t> out);

}  // namespace tovalmie
