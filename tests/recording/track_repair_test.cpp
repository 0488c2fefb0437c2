/*
 * Tests the repair of WAV tracks left behind by an interrupted recording, and the two queries that
 * judge a track afterwards. Most cases build a track's exact bytes, write them to a temporary
 * folder, run repair_interrupted_track and compare what is then on disk. A repair may rewrite only
 * the two size fields at offsets 4 and 40, or create an empty track where there was none. A
 * refusal must give its exact error text and leave the file as found. Header offsets throughout
 * assume the 44-byte layout, with the data tag at 36 and the samples from 44.
 */
#include "recording/track_repair.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using namespace testing;

const std::string kEmptyTrack = wav_header_bytes({1, 48000}, 0);

// A canonical header with sizes 0 (never finalised) and the given block align, then
// `payload` bytes of samples.
std::string unfinalised(std::uint16_t align, std::size_t payload) {
  // The RIFF size counts everything after its first 8 bytes, so a bare 44-byte header gives 36.
  // The data size stays 0 however long the payload is, which is the mismatch the repair has to
  // resolve from the file length.
  std::string bytes = wav_header_bytes({1, 48000}, 0);
  put_u32_at(bytes, 4, 36);
  // Offset 32 holds the block align, the bytes in one frame across all channels. Only this field
  // changes, so the channel count and sample width may disagree with it.
  put_u16_at(bytes, 32, align);
  return bytes + std::string(payload, '\x11');
}

// Both ways of having no recording end in the same bytes: a 48 kHz mono header with no samples. A
// zero-length file is therefore replaced, whereas a file of 1 to 43 bytes is refused as an
// incomplete header.
TEST(TrackRepair, MissingOrEmptyTrackBecomesAnEmpty48kTrack) {
  TempDir tmp;
  const auto missing = tmp / "microphone.wav";
  ASSERT_TRUE(repair_interrupted_track(missing));
  EXPECT_EQ(read_bytes(missing), kEmptyTrack);

  const auto empty = tmp / "system-audio.wav";
  write_bytes(empty, "");
  ASSERT_TRUE(repair_interrupted_track(empty));
  EXPECT_EQ(read_bytes(empty), kEmptyTrack);
  EXPECT_TRUE(track_has_audio(empty));
}

TEST(TrackRepair, SizesAreSetFromTheFileLength) {
  // The expected data size is the payload rounded down to whole blocks, and the RIFF size is that
  // plus 36. With block align 7, 6000 bytes hold 857 whole blocks, so 5999 and 6035. The last row
  // claims 1000 bytes but has only 10, so the size must also be able to go down.
  const struct {
    const char* name;
    std::string bytes;
    std::uint32_t data, riff;
  } cases[] = {
      {"44-byte header with stale sizes", unfinalised(2, 0), 0, 36},
      {"odd last byte stays outside", unfinalised(2, 2001), 2000, 2036},
      {"block align 4", unfinalised(4, 6000), 6000, 6036},
      {"block align 6", unfinalised(6, 6000), 6000, 6036},
      {"block align 7", unfinalised(7, 6000), 5999, 6035},
      {"sizes that lead the data", wav_header_bytes({1, 16000}, 1000) + std::string(10, '\0'), 10, 46},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tmp / "t.wav";
    write_bytes(path, c.bytes);
    ASSERT_TRUE(repair_interrupted_track(path));
    const std::string after = read_bytes(path);
    EXPECT_EQ(after.size(), c.bytes.size()) << "never shortened";
    EXPECT_EQ(u32_at(after, 40), c.data);
    EXPECT_EQ(u32_at(after, 4), c.riff);
    EXPECT_EQ(after.substr(44), c.bytes.substr(44)) << "samples untouched";
    // Bytes 8 to 39 run from the WAVE tag through the data tag, so together with the two sizes and
    // the samples the whole file is accounted for.
    EXPECT_EQ(after.substr(8, 32), c.bytes.substr(8, 32)) << "format untouched";
  }
}

TEST(TrackRepair, AHealthyTrackIsLeftByteIdentical) {
  TempDir tmp;
  const auto path = tmp / "t.wav";
  // Six samples, including both 16-bit extremes, fill whole frames, so the stored sizes already
  // match the length and the repair has nothing to alter.
  const std::vector<std::int16_t> samples = {1, -2, 3, -4, 32767, -32768};
  write_wav(path, 44100, samples);
  const std::string before = read_bytes(path);
  ASSERT_TRUE(repair_interrupted_track(path));
  EXPECT_EQ(read_bytes(path), before);
}

TEST(TrackRepair, RefusedTracks) {
  TempDir tmp;
  const auto path = tmp / "t.wav";
  const std::string p = path.string();
  std::string no_riff = unfinalised(2, 10);
  no_riff.replace(0, 4, "RIFX");
  std::string no_wave = unfinalised(2, 10);
  no_wave.replace(8, 4, "AVI ");
  // A "fmt " chunk of 18 bytes moves "data" away from offset 36.
  std::string long_fmt = unfinalised(2, 10);
  // The declared chunk size and the inserted bytes must agree: 18 instead of 16, with two extra
  // bytes at offset 36, gives a well-formed WAV whose data tag starts at 38. It is refused because
  // the tag is looked for only at 36.
  put_u32_at(long_fmt, 16, 18);
  long_fmt.insert(36, std::string(2, '\0'));

  // The rows cover three kinds of refusal: too short for a header, wrong tags, and a block align
  // of 0, by which no length can be divided into frames. The 43-byte row is one byte short of the
  // smallest header that is read.
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"one byte", "R", "Interrupted audio track " + p + " has an incomplete WAV header"},
      {"43 bytes", unfinalised(2, 0).substr(0, 43), "Interrupted audio track " + p + " has an incomplete WAV header"},
      {"bad RIFF tag", no_riff, "Interrupted audio track " + p + " has an unsupported WAV header"},
      {"bad WAVE tag", no_wave, "Interrupted audio track " + p + " has an unsupported WAV header"},
      {"data not at 36", long_fmt, "Interrupted audio track " + p + " has an unsupported WAV header"},
      {"block align 0", unfinalised(0, 10), "Interrupted audio track " + p + " has an invalid sample size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path, c.bytes);
    auto repaired = repair_interrupted_track(path);
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error(), c.error);
    EXPECT_EQ(read_bytes(path), c.bytes) << "a refused track is left as found";
  }
}

// What a link or a FIFO points the repair at is never touched, and nothing waits.
TEST(TrackRepair, OnlyRegularFilesInsideTheFolderAreRepaired) {
  TempDir tmp;
  const fs::path meeting = tmp / "meeting";
  const fs::path outside = tmp / "outside";
  fs::create_directories(meeting);
  fs::create_directories(outside);
  const std::string victim_bytes = unfinalised(2, 10);
  write_bytes(outside / "victim.wav", victim_bytes);
  // Here the track itself is a regular file and only its parent folder is a link, so checking the
  // last path component alone would not catch it.
  fs::create_directory_symlink(outside, tmp / "linked-meeting");

  const struct {
    const char* name;
    fs::path track;
    // Creates the link or FIFO just before its case runs. The linked-folder row plants nothing
    // because its link already exists.
    std::function<void()> plant;
  } cases[] = {
      {"a link to a WAV file outside", meeting / "microphone.wav",
       [&] { fs::create_symlink(outside / "victim.wav", meeting / "microphone.wav"); }},
      {"a link to a missing file outside", meeting / "system.wav",
       [&] { fs::create_symlink(outside / "new.wav", meeting / "system.wav"); }},
      {"a track in a linked folder", tmp / "linked-meeting" / "victim.wav", [] {}},
      {"a FIFO", meeting / "fifo.wav", [&] { ASSERT_EQ(::mkfifo((meeting / "fifo.wav").c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    // Recovery measures the track after repairing it: neither step may wait.
    auto repairing = std::async(std::launch::async, [&] {
      // Opening a FIFO for reading normally blocks until a writer appears, so the work runs on
      // another thread and the test gives it two seconds.
      auto result = repair_interrupted_track(c.track);
      (void)track_duration_seconds(c.track);
      return result;
    });
    ASSERT_EQ(repairing.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the repair waits";
    auto repaired = repairing.get();
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error(),
              "Interrupted audio track " + c.track.string() + " is not a regular file in its meeting folder");
  }
  // The link's target keeps its stale sizes, the dangling link has not caused its target to be
  // created, and the FIFO has not been replaced by a regular file.
  EXPECT_EQ(read_bytes(outside / "victim.wav"), victim_bytes);
  EXPECT_FALSE(fs::exists(outside / "new.wav"));
  EXPECT_TRUE(fs::is_fifo(meeting / "fifo.wav"));
}

TEST(TrackRepair, FileSystemFailuresNameThePathAndTheOsError) {
  TempDir tmp;
  // The track is missing, which alone would lead to a new empty one, but its parent folder is
  // missing too, so creating it fails. The three parts of this test reach three different steps,
  // told apart by "recover", "inspect" and "open" in the message.
  const auto gone = tmp / "deleted-folder" / "microphone.wav";
  auto r1 = repair_interrupted_track(gone);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), "Failed to recover audio track " + gone.string() + ": No such file or directory (os error 2)");

  write_bytes(tmp / "plain", "x");
  const auto through_file = tmp / "plain" / "microphone.wav";
  auto r2 = repair_interrupted_track(through_file);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "Failed to inspect audio track " + through_file.string() + ": Not a directory (os error 20)");

  // A folder where the track should be; enough entries that its size passes 44 bytes.
  const auto folder = tmp / "folder.wav";
  fs::create_directory(folder);
  for (int i = 0; i < 8; ++i) write_bytes(folder / ("entry-with-a-long-name-" + std::to_string(i)), "");
  auto r3 = repair_interrupted_track(folder);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error(), "Failed to open interrupted audio " + folder.string() + ": Is a directory (os error 21)");
}

// A sparse file just past 4 GiB: the data size is capped at whole frames below
// 0xFFFFFFDB instead of wrapping to the length modulo 4 GiB.
TEST(TrackRepair, ATrackPastFourGibIsCappedNotWrapped) {
  TempDir tmp;
  const auto path = tmp / "long.wav";
  write_bytes(path, unfinalised(2, 0));
  // The first length would wrap to a data size of 1000. The second is one byte past the largest
  // size that still leaves room for the 36 header bytes in a 32-bit RIFF size: 0xFFFFFFFF - 36 =
  // 0xFFFFFFDB.
  for (std::uint64_t extra : {std::uint64_t{0x1'0000'0000} + 1000, std::uint64_t{0xFFFFFFDB} + 1}) {
    SCOPED_TRACE(extra);
    {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // Setting the length without writing leaves a hole that reads as zeros, so the file takes
      // hardly any disk space where sparse files are supported.
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(44 + extra)), 0);
      ::close(fd);
    }
    ASSERT_TRUE(repair_interrupted_track(path));
    // Reads just the header, since loading the whole file would take over 4 GiB of memory.
    const std::string head = read_bytes_prefix(path, 44);
    // Two-byte frames round the limit 0xFFFFFFDB down to the even 0xFFFFFFDA, and adding 36 gives
    // the RIFF size 0xFFFFFFFE.
    EXPECT_EQ(u32_at(head, 40), 0xFFFFFFDAu);
    EXPECT_EQ(u32_at(head, 4), 0xFFFFFFFEu);
    EXPECT_EQ(fs::file_size(path), 44 + extra);
  }
}

// The answer depends on a readable header in a supported format, not on there being samples: the
// empty replacement track counts as having audio, while 44 zero bytes do not. The last row turns
// the bits per sample at offset 34 from 16 into 8.
TEST(TrackQueries, HasAudio) {
  TempDir tmp;
  const struct {
    const char* name;
    std::optional<std::string> bytes;
    bool has_audio;
  } cases[] = {
      {"missing", std::nullopt, false},
      {"43 bytes", kEmptyTrack.substr(0, 43), false},
      {"44 zero bytes", std::string(44, '\0'), false},
      {"empty replacement track", kEmptyTrack, true},
      {"samples", wav_header_bytes({1, 16000}, 4) + "abcd", true},
      {"unsupported sample format", unfinalised(2, 10).replace(34, 1, "\x08"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file name, so the missing row cannot pick up a file written by
    // another row.
    const auto path = tmp / (std::string(c.name) + ".wav");
    if (c.bytes) write_bytes(path, *c.bytes);
    EXPECT_EQ(track_has_audio(path), c.has_audio);
  }
}

TEST(TrackQueries, DurationCountsFramesOverTheRate) {
  TempDir tmp;
  // 40,000 samples at 16,000 Hz last 2.5 s in mono; in stereo they are 20,000 frames, or 1.25 s.
  // The 40,001st sample is half a stereo frame and adds nothing. A rate of 0 and a missing file
  // both give 0.0 rather than an error.
  const std::vector<std::int16_t> samples(40'000, 5);
  write_wav(tmp / "mono.wav", 16000, samples);
  write_wav(tmp / "stereo.wav", 16000, samples, 2);
  write_wav(tmp / "rate0.wav", 0, samples);
  write_wav(tmp / "odd.wav", 16000, std::vector<std::int16_t>(40'001, 5), 2);
  EXPECT_EQ(track_duration_seconds(tmp / "mono.wav"), 2.5);
  EXPECT_EQ(track_duration_seconds(tmp / "stereo.wav"), 1.25);
  EXPECT_EQ(track_duration_seconds(tmp / "rate0.wav"), 0.0);
  EXPECT_EQ(track_duration_seconds(tmp / "odd.wav"), 1.25) << "a part frame is dropped";
  EXPECT_EQ(track_duration_seconds(tmp / "missing.wav"), 0.0);
}

}  // namespace
}  // namespace tovalmie
