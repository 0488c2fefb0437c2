// Byte-level WAV fixtures: files built from a header and raw samples, so that tests can
// lie in any field, and readers of a file's bytes and header fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "audio/wav.h"

namespace tovalmie::testing {

// The canonical header of `spec` with `data_bytes`, as a byte string to edit.
inline std::string wav_header_bytes(const WavSpec& spec, std::uint32_t data_bytes) {
  const auto h = canonical_wav_header(spec, data_bytes);
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

inline std::string sample_bytes(std::span<const std::int16_t> samples) {
  std::string out;
  for (std::int16_t s : samples) {
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF));
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) >> 8));
  }
  return out;
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A well-formed 16-bit WAV file holding `samples` (interleaved when channels > 1).
inline void write_wav(const std::filesystem::path& path, std::uint32_t rate, std::span<const std::int16_t> samples,
                      std::uint16_t channels = 1) {
  write_bytes(path, wav_header_bytes({channels, rate}, static_cast<std::uint32_t>(samples.size() * 2)) +
                        sample_bytes(samples));
}

// A mono track of f32 samples converted as the track writer converts them.
inline void write_wav_f32(const std::filesystem::path& path, std::uint32_t rate, std::span<const float> samples) {
  std::vector<std::int16_t> pcm;
  pcm.reserve(samples.size());
  for (float x : samples) pcm.push_back(static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
  write_wav(path, rate, pcm);
}

// The first `n` bytes (for files too large to read whole).
inline std::string read_bytes_prefix(const std::filesystem::path& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

inline std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes.at(offset + i));
  return v;
}

inline void put_u32_at(std::string& bytes, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline void put_u16_at(std::string& bytes, std::size_t offset, std::uint16_t v) {
  bytes.at(offset) = static_cast<char>(v & 0xFF);
  bytes.at(offset + 1) = static_cast<char>(v >> 8);
}

// Every sample of a WAV file, through the reader.
inline std::vector<std::int16_t> read_all_samples(const std::filesystem::path& path) {
  auto reader = open_wav_reader(path);
  if (!reader) return {};
  std::vector<std::int16_t> out(reader->total_samples);
  auto n = read_wav_samples(*reader, out);
  out.resize(n ? *n : 0);
  return out;
}

}  // namespace tovalmie::testing
