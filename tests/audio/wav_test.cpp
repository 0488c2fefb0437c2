/*
 * Checks the WAV writer and reader against exact bytes, not only against each other. Writer tests
 * put samples in and compare the whole file with a header and sample bytes built by the fixture
 * helpers, at moments when samples are buffered, flushed, finalized or abandoned. Reader tests go
 * the other way: they patch fields of a good 44-byte header and expect a sample count or an exact
 * refusal text. Files live in a temporary folder that each test makes for itself.
 */
#include "audio/wav.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <numeric>

#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Values climb by 37 from -32768 and wrap: i = 1 gives -32731, and i = 1772 gives 65564 % 65536 =
// 28, so -32740. As 37 is odd, no value repeats within 65536 samples, and a lost or moved sample
// shows up.
std::vector<std::int16_t> ramp(std::size_t n) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(static_cast<int>(i * 37 % 65536) - 32768);
  return v;
}

TEST(WavWriter, WritesTheCanonicalHeaderAndSamples) {
  TempDir tmp;
  const auto path = tmp / "t.wav";
  const auto samples = ramp(10'000);  // more than one buffer's worth
  {
    auto writer = create_wav_writer(path, {.channels = 1, .sample_rate = 48000});
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(write_wav_samples(*writer, std::span(samples).first(3000)));
    ASSERT_TRUE(write_wav_silence(*writer, 5));
    ASSERT_TRUE(write_wav_samples(*writer, std::span(samples).subspan(3000)));
    ASSERT_TRUE(finalize_wav_writer(*writer));
  }
  std::vector<std::int16_t> expected(samples.begin(), samples.begin() + 3000);
  expected.insert(expected.end(), 5, 0);
  expected.insert(expected.end(), samples.begin() + 3000, samples.end());

  const std::string bytes = read_bytes(path);
  EXPECT_EQ(bytes, wav_header_bytes({1, 48000}, 20'010) + sample_bytes(expected));
  // Byte rate and block align of a 48 kHz mono track.
  EXPECT_EQ(u32_at(bytes, 28), 96'000u);
  EXPECT_EQ(bytes[32], 2);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WavWriter, HeaderRewriteCoversTheSamplesOnDiskAndWritingGoesOn) {
  TempDir tmp;
  const auto path = tmp / "t.wav";
  const auto samples = ramp(100);
  auto writer = create_wav_writer(path, {.channels = 1, .sample_rate = 16000}).value();
  ASSERT_TRUE(write_wav_samples(writer, samples));
  // Still buffered: the file holds only the header of an empty chunk.
  EXPECT_EQ(read_bytes(path), wav_header_bytes({1, 16000}, 0));

  // The update also writes out the buffered samples; a new header alone would state 200 bytes that
  // the file does not hold.
  ASSERT_TRUE(update_wav_header(writer));
  EXPECT_EQ(read_bytes(path), wav_header_bytes({1, 16000}, 200) + sample_bytes(samples));

  // Writing must go on at the end of the file, not right behind the rewritten header, so both runs
  // of 100 samples are found in order.
  ASSERT_TRUE(write_wav_samples(writer, samples));
  ASSERT_TRUE(finalize_wav_writer(writer));
  EXPECT_EQ(read_bytes(path), wav_header_bytes({1, 16000}, 400) + sample_bytes(samples) + sample_bytes(samples));
  EXPECT_FALSE(write_wav_samples(writer, samples)) << "a finalised writer takes no more samples";
}

TEST(WavWriter, AnAbandonedWriterLeavesAHeaderThatMatchesItsSamples) {
  TempDir tmp;
  const auto path = tmp / "t.wav";
  const auto samples = ramp(7);
  {
    auto writer = create_wav_writer(path, {.channels = 2, .sample_rate = 44100}).value();
    ASSERT_TRUE(write_wav_samples(writer, samples));
  }
  // Seven samples are three whole stereo frames; the odd one stays outside the chunk.
  const std::string bytes = read_bytes(path);
  EXPECT_EQ(bytes.size(), 44u + 14u);
  // A stereo frame is 4 bytes, so the data size is 3 * 4 = 12 though 14 bytes are on disk. The
  // RIFF size leaves out the first 8 bytes of the file: 36 + 12 = 48.
  EXPECT_EQ(u32_at(bytes, 40), 12u);
  EXPECT_EQ(u32_at(bytes, 4), 48u);
}

TEST(WavWriter, RefusesToPassTheFormatsSizeLimit) {
  TempDir tmp;
  const auto path = tmp / "t.wav";
  auto writer = create_wav_writer(path, {.channels = 1, .sample_rate = 48000}).value();
  // Pretend the chunk is nearly full; the count is all the limit looks at.
  writer.data_bytes = kMaxWavDataBytes - 3;  // room for one more 16-bit sample
  const std::int16_t two[2] = {1, 2};
  // Two samples need 4 bytes and 3 are left. The refusal takes neither of them and leaves the
  // count as it was, so a single sample still fits below.
  auto refused = write_wav_samples(writer, two);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The WAV file would pass the 4 GiB limit of its format");
  EXPECT_FALSE(write_wav_silence(writer, 2));
  EXPECT_TRUE(write_wav_samples(writer, std::span(two).first(1)));
  // The count was made up, so it is reset and the buffer emptied before the writer is destroyed,
  // which would otherwise write a header from it.
  writer.data_bytes = 0;
  writer.buffer.clear();
}

TEST(WavWriter, CreationFailureIsTheOsErrorText) {
  TempDir tmp;
  auto writer = create_wav_writer(tmp / "missing" / "t.wav", {.channels = 1, .sample_rate = 48000});
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(create_wav_writer(tmp / "t.wav", {.channels = 0, .sample_rate = 48000}));
}

TEST(WavReader, ReadsSamplesInFileOrderInPieces) {
  TempDir tmp;
  const auto path = tmp / "t.wav";
  const auto samples = ramp(1001);
  write_wav(path, 22050, samples);
  auto reader = open_wav_reader(path);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->spec.sample_rate, 22050u);
  EXPECT_EQ(reader->spec.channels, 1);
  EXPECT_EQ(reader->total_samples, 1001u);
  std::vector<std::int16_t> got;
  std::vector<std::int16_t> piece(300);
  while (true) {
    auto n = read_wav_samples(*reader, piece);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    // Pieces are 300, 300, 300 and 101 samples long, then 0 marks the end. Only the first n
    // entries are new; the rest of the buffer is left from the piece before.
    got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, samples);
}

// Headers whose sizes were never finalised, and other chunk layouts the reader accepts.
TEST(WavReader, AcceptedLayouts) {
  const std::vector<std::int16_t> ten = ramp(10);
  std::string with_list = wav_header_bytes({1, 8000}, 20);
  // A LIST chunk of odd size (padded) between "fmt " and "data".
  with_list.insert(36, std::string("LIST\x03\x00\x00\x00" "abc\x00", 12));
  put_u32_at(with_list, 4, 20 + 48);
  std::string fmt18 = wav_header_bytes({1, 8000}, 20);
  put_u32_at(fmt18, 16, 18);
  fmt18.insert(36, std::string(2, '\0'));

  const struct {
    const char* name;
    std::string bytes;
    // How many of the ten samples must come back, counted from the first: a data size of 8 bytes
    // gives 4.
    std::uint64_t samples;
  } cases[] = {
      {"finalised", wav_header_bytes({1, 8000}, 20) + sample_bytes(ten), 10},
      {"sizes never written: data size 0 is trusted", wav_header_bytes({1, 8000}, 0) + sample_bytes(ten), 0},
      {"lagging data size is trusted", wav_header_bytes({1, 8000}, 8) + sample_bytes(ten), 4},
      {"placeholder size is cut to the samples present", wav_header_bytes({1, 8000}, 0xFFFFFFFF) + sample_bytes(ten), 10},
      {"trailing odd byte", wav_header_bytes({1, 8000}, 21) + sample_bytes(ten) + "x", 10},
      {"empty data chunk", wav_header_bytes({1, 8000}, 0), 0},
      {"extra chunk before data", with_list + sample_bytes(ten), 10},
      {"18-byte format chunk", fmt18 + sample_bytes(ten), 10},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(tmp / "t.wav", c.bytes);
    auto reader = open_wav_reader(tmp / "t.wav");
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->total_samples, c.samples);
    const auto got = read_all_samples(tmp / "t.wav");
    EXPECT_EQ(got, std::vector<std::int16_t>(ten.begin(), ten.begin() + static_cast<std::ptrdiff_t>(c.samples)));
  }
}

TEST(WavReader, RefusedHeaders) {
  const std::string good = wav_header_bytes({1, 16000}, 4) + "abcd";
  // Overwrites bytes in place, so the length and all other offsets stay those of the good header.
  auto edited = [&](std::size_t offset, std::string patch) {
    std::string b = good;
    b.replace(offset, patch.size(), patch);
    return b;
  };
  // The 12-byte RIFF head, then the data chunk, then the 24-byte format chunk.
  std::string data_first = good.substr(0, 12) + good.substr(36) + good.substr(12, 24);
  std::string stereo_align = good;
  // Two channels of 16 bits need a block align of 4; only the channel count is changed, so the
  // align field still says 2.
  put_u16_at(stereo_align, 22, 2);

  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"empty file", "", "The file is too short for a WAV header"},
      {"eleven bytes", good.substr(0, 11), "The file is too short for a WAV header"},
      {"44 zero bytes", std::string(44, '\0'), "The file is not a RIFF file"},
      {"bad WAVE tag", edited(8, "WAVX"), "The RIFF file is not a WAVE file"},
      {"header cut inside fmt", good.substr(0, 30), "The WAV format chunk is cut short"},
      {"no data chunk", good.substr(0, 36), "The WAV file has no data chunk"},
      {"bad data tag", edited(36, "dat "), "The WAV file has no data chunk"},
      {"data before fmt", data_first, "The WAV file has no format chunk before its data"},
      {"short fmt chunk", edited(16, std::string("\x0e\0\0\0", 4)), "The WAV format chunk is too short (14 bytes)"},
      {"float samples", edited(20, std::string("\x03\0", 2)), "Unsupported WAV format tag 3"},
      {"24-bit samples", edited(34, std::string("\x18\0", 2)), "Unsupported WAV sample size of 24 bits"},
      {"no channels", edited(22, std::string("\0\0", 2)), "The WAV file has no channels"},
      {"align not 2 x channels", stereo_align, "The WAV block align 2 does not match 2 channels"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(tmp / "t.wav", c.bytes);
    auto reader = open_wav_reader(tmp / "t.wav");
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error(), c.error);
  }
  auto missing = open_wav_reader(tmp / "none.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto folder = open_wav_reader(tmp.path());
  ASSERT_FALSE(folder);
}

TEST(WavReader, AFileCutWhileReadingIsAnError) {
  TempDir tmp;
  const auto path = tmp / "t.wav";
  write_wav(path, 16000, ramp(100));
  auto reader = open_wav_reader(path).value();
  // The reader has already taken the size of 100 samples from the header. Only 25 are left in the
  // file, and the read must fail rather than return a short count.
  fs::resize_file(path, 44 + 50);
  std::vector<std::int16_t> out(100);
  auto n = read_wav_samples(reader, out);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "The WAV data ends before its stated size");
}

}  // namespace
}  // namespace tovalmie
