#include "audio/decode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "support/audio_files.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace tovalmie {
namespace {

using testing::ffmpeg_file;
using testing::sine_wav;
using testing::sox_synth;
using testing::TempDir;

float rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return samples.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / samples.size()));
}

struct FormatCase {
  std::string name;
  std::string file;                // the name of the file the decoder gets
  std::vector<std::string> encode;  // ffmpeg output options; none: the sox source itself
  std::vector<std::string> sox_options;
  int rate;
};

// One second of a half-scale sine in each container and codec an import must read:
// the rate comes through and the signal keeps its length and level (RMS of a sine at
// 0.5 is 0.354), within what lossy codecs pad and change.
TEST(DecodeAudioFile, ReadsTheCommonFormats) {
  const std::vector<FormatCase> cases = {
      {"wav u8", "u8.wav", {}, {"-b", "8", "-e", "unsigned-integer"}, 22050},
      {"wav s16", "s16.wav", {}, {"-b", "16"}, 44100},
      {"wav s24", "s24.wav", {}, {"-b", "24"}, 48000},
      {"wav s32", "s32.wav", {}, {"-b", "32"}, 48000},
      {"wav f32", "f32.wav", {}, {"-b", "32", "-e", "floating-point"}, 32000},
      {"wav f64", "f64.wav", {}, {"-b", "64", "-e", "floating-point"}, 8000},
      {"aiff", "tone.aiff", {"-c:a", "pcm_s16be"}, {}, 44100},
      {"caf", "tone.caf", {"-c:a", "pcm_s16le"}, {}, 44100},
      {"flac", "tone.flac", {"-c:a", "flac"}, {}, 44100},
      {"mp3", "tone.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, {}, 44100},
      {"ogg vorbis", "tone.ogg", {"-c:a", "libvorbis"}, {}, 44100},
      {"m4a aac", "tone.m4a", {"-c:a", "aac"}, {}, 48000},
      {"m4a alac", "alac.m4a", {"-c:a", "alac"}, {}, 44100},
      {"matroska flac", "tone.mka", {"-c:a", "flac"}, {}, 16000},
      {"webm vorbis", "tone.webm", {"-c:a", "libvorbis"}, {}, 48000},
      {"wav adpcm", "adpcm.wav", {"-c:a", "adpcm_ms"}, {}, 22050},
      {"mp2", "tone.mp2", {"-c:a", "mp2"}, {}, 48000},
      {"no extension", "tone", {"-c:a", "flac", "-f", "flac"}, {}, 44100},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options{"-r", std::to_string(c.rate), "-c", "1"};
    options.insert(options.end(), c.sox_options.begin(), c.sox_options.end());
    std::filesystem::path file = tmp / ("src-" + c.file + ".wav");
    sox_synth(file, options, {"1", "sine", "440", "vol", "0.5"});
    if (!c.encode.empty()) {
      std::vector<std::string> args{"-i", file.string()};
      args.insert(args.end(), c.encode.begin(), c.encode.end());
      file = ffmpeg_file(tmp / c.file, args);
    }
    auto decoded = decode_audio_file(file);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->sample_rate, static_cast<std::uint32_t>(c.rate));
    EXPECT_NEAR(static_cast<double>(decoded->samples.size()), c.rate, c.rate * 0.06);
    EXPECT_NEAR(rms(decoded->samples), 0.354f, 0.03f);
  }
}

// Silence on the left and 0.5 on the right: the mix is the sum over the channel count.
TEST(DecodeAudioFile, MixesChannelsBySumOverCount) {
  struct Case {
    std::string file;
    std::vector<std::string> encode;
  };
  const std::vector<Case> cases = {
      {"stereo-s16.wav", {"-c:a", "pcm_s16le"}},
      {"stereo-f32.wav", {"-c:a", "pcm_f32le"}},
      {"stereo.flac", {"-c:a", "flac"}},
      {"stereo-planar.caf", {"-c:a", "pcm_s24le"}},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto args = testing::silent_left_input(44100, 0.5, 0.5);
    args.insert(args.end(), c.encode.begin(), c.encode.end());
    auto decoded = decode_audio_file(ffmpeg_file(tmp / c.file, args));
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->samples.size(), 22050u);
    for (std::size_t i = 0; i < decoded->samples.size(); ++i)
      ASSERT_EQ(decoded->samples[i], 0.25f) << "sample " << i;
  }
}

// 16-bit samples come out as s / 32768, with no filtering at any rate.
TEST(DecodeAudioFile, SixteenBitSamplesAreScaledByFullScale) {
  TempDir tmp;
  const std::vector<std::int16_t> pcm = {0, 1, -1, 16384, -16384, 32767, -32768, 12345};
  testing::write_wav(tmp / "exact.wav", 16000, pcm);
  auto decoded = decode_audio_file(tmp / "exact.wav");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->sample_rate, 16000u);
  ASSERT_EQ(decoded->samples.size(), pcm.size());
  for (std::size_t i = 0; i < pcm.size(); ++i) EXPECT_EQ(decoded->samples[i], pcm[i] / 32768.0f) << "sample " << i;
}

// A WAV whose header promises more than the file holds (a copy cut short) gives what
// is there, like a complete file.
TEST(DecodeAudioFile, FileCutShortEndsAtItsLastSample) {
  TempDir tmp;
  std::vector<std::int16_t> pcm(1000, 8192);
  auto bytes = testing::wav_header_bytes({1, 16000}, 100000) + testing::sample_bytes(pcm);
  testing::write_bytes(tmp / "cut.wav", bytes);
  auto decoded = decode_audio_file(tmp / "cut.wav");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->samples.size(), 1000u);
  EXPECT_EQ(decoded->samples.back(), 0.25f);
}

TEST(DecodeAudioFile, RefusesWhatItCannotImport) {
  TempDir tmp;
  const auto tone = sine_wav(tmp / "tone.wav", 48000, 0.5);
  testing::write_bytes(tmp / "notes.wav", "These are meeting notes, not audio.\n");
  // Stereo 16-bit: one frame is 4 bytes, and the only packet holds 3.
  testing::write_bytes(tmp / "damaged.wav", testing::wav_header_bytes({2, 44100}, 3) + std::string(3, '\x01'));
  testing::write_bytes(tmp / "empty.wav", testing::wav_header_bytes({1, 44100}, 0));
  ffmpeg_file(tmp / "video.mkv", {"-f", "lavfi", "-i", "color=c=red:s=16x16:d=0.2", "-c:v", "ffv1"});
  ffmpeg_file(tmp / "voice.ogg", {"-i", tone.string(), "-c:a", "libopus"});
  ffmpeg_file(tmp / "voice.webm", {"-i", tone.string(), "-c:a", "libopus"});
  // A 44.1 kHz MP3 followed by a 48 kHz one, as a careless join would leave them.
  ffmpeg_file(tmp / "first.mp3", {"-f", "lavfi", "-i", "sine=r=44100:d=1", "-write_xing", "0"});
  ffmpeg_file(tmp / "second.mp3", {"-f", "lavfi", "-i", "sine=r=48000:d=1", "-write_xing", "0", "-id3v2_version", "0"});
  testing::write_bytes(tmp / "joined.mp3", testing::read_bytes(tmp / "first.mp3") + testing::read_bytes(tmp / "second.mp3"));
  // A chained Ogg file: a second Vorbis stream at another rate follows the first.
  ffmpeg_file(tmp / "first.ogg", {"-f", "lavfi", "-i", "sine=r=22050:d=1", "-c:a", "libvorbis"});
  ffmpeg_file(tmp / "second.ogg", {"-f", "lavfi", "-i", "sine=r=44100:d=1", "-c:a", "libvorbis"});
  testing::write_bytes(tmp / "chained.ogg", testing::read_bytes(tmp / "first.ogg") + testing::read_bytes(tmp / "second.ogg"));

  struct Case {
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing.wav", "Could not open audio file: No such file or directory (os error 2)"},
      {std::string("tone.wav\0.mp3", 13), "Could not open audio file: the path holds a NUL character"},
      {"notes.wav", "Unsupported or damaged audio file: Invalid data found when processing input"},
      {"video.mkv", "The file has no audio track"},
      {"voice.ogg", std::string(kAudioFileOpusRefused)},
      {"voice.webm", std::string(kAudioFileOpusRefused)},
      {"damaged.wav", "The audio file contains no decodable samples"},
      {"empty.wav", "The audio file contains no decodable samples"},
      {"joined.mp3", "Audio sample rate changed mid-file"},
      {"chained.ogg", "Audio sample rate changed mid-file"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_audio_file(tmp / c.file);
    ASSERT_FALSE(decoded) << c.file;
    EXPECT_EQ(decoded.error(), c.error) << c.file;
  }
}

// A FIFO would hold the import until some program wrote to it; a device or a folder has
// nothing to decode. Each is refused at once with the text of a file that cannot be
// opened.
TEST(DecodeAudioFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "pipe.wav").c_str(), 0600), 0);
  std::filesystem::create_directory(tmp / "folder.wav");
  for (const std::filesystem::path path : {tmp / "pipe.wav", tmp / "folder.wav", std::filesystem::path("/dev/zero")}) {
    SCOPED_TRACE(path.string());
    auto decoding = std::async(std::launch::async, [&] { return decode_audio_file(path); });
    if (decoding.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A writer that leaves at once ends the read, so the test ends too.
      ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "the decoder waited for a writer";
    }
    auto decoded = decoding.get();
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "Could not open audio file: Not a regular file");
  }
}

// ---- The mono mix of one buffer, for every sample layout.

template <typename T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

struct LayoutCase {
  std::string name;
  SampleEncoding encoding;
  // Two frames of two channels, packed (L0 R0 L1 R1); planar cases split them.
  std::vector<std::uint8_t> packed_bytes;
  std::size_t sample_size;
  std::vector<float> expected;
};

TEST(AppendMonoSamples, ConvertsEveryEncodingByFullScaleAndAveragesChannels) {
  const std::vector<LayoutCase> cases = {
      {"u8", SampleEncoding::U8, bytes_of<std::uint8_t>({128, 192, 0, 255}), 1, {0.25f, (-1.0f + 127.0f / 128) / 2}},
      {"s16", SampleEncoding::S16, bytes_of<std::int16_t>({0, 16384, -32768, 32767}), 2,
       {0.25f, (-1.0f + 32767.0f / 32768) / 2}},
      {"s32", SampleEncoding::S32, bytes_of<std::int32_t>({0, 1 << 30, INT32_MIN, 1 << 29}), 4, {0.25f, -0.375f}},
      {"s64", SampleEncoding::S64, bytes_of<std::int64_t>({0, std::int64_t{1} << 62, INT64_MIN, std::int64_t{1} << 61}),
       8, {0.25f, -0.375f}},
      {"f32", SampleEncoding::F32, bytes_of<float>({0.0f, 0.5f, 1.5f, -0.25f}), 4, {0.25f, 0.625f}},
      {"f64", SampleEncoding::F64, bytes_of<double>({0.0, 0.5, -2.0, 1.0}), 8, {0.25f, -0.5f}},
  };
  for (const auto& c : cases) {
    for (bool planar : {false, true}) {
      SCOPED_TRACE(c.name + (planar ? " planar" : " packed"));
      std::vector<std::uint8_t> left, right;
      for (std::size_t frame = 0; frame < 2; ++frame) {
        const auto* l = c.packed_bytes.data() + (frame * 2) * c.sample_size;
        left.insert(left.end(), l, l + c.sample_size);
        right.insert(right.end(), l + c.sample_size, l + 2 * c.sample_size);
      }
      const std::uint8_t* packed_planes[] = {c.packed_bytes.data()};
      const std::uint8_t* planar_planes[] = {left.data(), right.data()};
      const SampleBuffer buffer{.encoding = c.encoding,
                                .planar = planar,
                                .channels = 2,
                                .frames = 2,
                                .planes = planar ? std::span<const std::uint8_t* const>(planar_planes)
                                                 : std::span<const std::uint8_t* const>(packed_planes)};
      std::vector<float> out = {9.0f};  // appended to, never replaced
      append_mono_samples(buffer, out);
      EXPECT_EQ(out, (std::vector<float>{9.0f, c.expected[0], c.expected[1]}));
    }
  }
}

// Channels are summed in f32 in channel order before the division.
TEST(AppendMonoSamples, SumsInChannelOrder) {
  const std::vector<float> frame = {1.0f, 1e-8f, -1.0f};
  const std::uint8_t* planes[] = {reinterpret_cast<const std::uint8_t*>(frame.data())};
  std::vector<float> out;
  append_mono_samples({.encoding = SampleEncoding::F32, .planar = false, .channels = 3, .frames = 1, .planes = planes},
                      out);
  EXPECT_EQ(out, (std::vector<float>{((1.0f + 1e-8f) + -1.0f) / 3.0f}));
}

}  // namespace
}  // namespace tovalmie
