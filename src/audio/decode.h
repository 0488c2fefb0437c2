// Decoding of an audio file chosen by the user into one mono f32 signal, with FFmpeg's
// libraries.
//
// What a decode does:
// - The file is opened once by us and handed to FFmpeg as a byte stream: the path is
//   never read as a URL, and any attempt of a container to open a further file or
//   address (playlists, external references) is refused, so a chosen file cannot make
//   the program read anything else.
// - The container is probed with the file name's extension as a hint; the default
//   audio track is decoded, packets of other tracks are skipped.
// - A packet the decoder reports as damaged is skipped; any other decode failure ends
//   the decode. Opus is refused before decoding.
// - Every buffer is converted to f32 by the full-scale rule (signed integers / 2^(bits-1);
//   unsigned integers / 2^(bits-1) - 1; floats as they are) and mixed to mono: per
//   frame, the sum of its channels in channel order, in f32, divided by the buffer's
//   channel count.
// - The first buffer fixes the sample rate; a later change of rate, or a packet that
//   announces new codec parameters (the container restarted the stream), ends the
//   decode. A chained Ogg file whose codec changes is refused by FFmpeg itself, as a
//   read failure.
// - The end of the stream, or of a file cut short, ends the decode normally.
//
// Threads: any thread; nothing is shared between calls and no lock is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalmie {

inline constexpr std::string_view kAudioFileOpenFailed = "Could not open audio file: {}";
inline constexpr std::string_view kAudioFileUnsupported = "Unsupported or damaged audio file: {}";
inline constexpr std::string_view kAudioFileNoTrack = "The file has no audio track";
inline constexpr std::string_view kAudioFileOpusRefused =
    "Opus audio is not supported yet. Convert this file to WAV, MP3, or FLAC, then import it again.";
inline constexpr std::string_view kAudioFileUnsupportedCodec = "Unsupported audio codec: {}";
inline constexpr std::string_view kAudioFileDecodeFailed = "Could not decode audio: {}";
inline constexpr std::string_view kAudioFileRateChanged = "Audio sample rate changed mid-file";
inline constexpr std::string_view kAudioFileStreamChanged = "Audio stream changed format mid-file";
inline constexpr std::string_view kAudioFileReadFailed = "Could not read audio file: {}";
inline constexpr std::string_view kAudioFileNoSamples = "The audio file contains no decodable samples";

// A whole file decoded to mono; `samples` is never empty.
struct DecodedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

// Decodes `path` as described above. Errors, by step: kAudioFileOpenFailed (OS error
// text, or kNotARegularFile for a FIFO, a device or a folder, refused without waiting), kAudioFileUnsupported, kAudioFileNoTrack, kAudioFileOpusRefused,
// kAudioFileUnsupportedCodec, kAudioFileDecodeFailed, kAudioFileRateChanged,
// kAudioFileStreamChanged, kAudioFileReadFailed, and kAudioFileNoSamples when nothing
// could be decoded.
std::expected<DecodedAudio, std::string> decode_audio_file(const std::filesystem::path& path);

// ---- The mono mix of one decoded buffer, apart from the library so that every sample
// layout can be checked.

enum class SampleEncoding { U8, S16, S32, S64, F32, F64 };

// One decoded buffer: `frames` frames of `channels` channels. Planar buffers have one
// plane per channel; packed ones one plane with the channels interleaved. Samples are
// in the machine's byte order.
struct SampleBuffer {
  SampleEncoding encoding = SampleEncoding::S16;
  bool planar = false;
  int channels = 0;
  std::size_t frames = 0;
  std::span<const std::uint8_t* const> planes;
};

// Appends the buffer's mono signal to `out` (nothing when it has no channel).
void append_mono_samples(const SampleBuffer& buffer, std::vector<float>& out);

}  // namespace tovalmie
