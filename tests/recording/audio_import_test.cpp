#include "recording/audio_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/decode.h"
#include "meeting/jobs.h"
#include "processing/audio_import_worker.h"
#include "support/app_state.h"
#include "support/audio_files.h"
#include "support/recording_shell.h"
#include "support/speech_models.h"
#include "support/wav_fixture.h"
#include "util/time.h"

namespace tovalmie {
namespace {

using testing::ffmpeg_file;
using testing::sine_wav;

class AudioImportTest : public testing::AppStateTest {
 protected:
  void SetUp() override {
    AppStateTest::SetUp();
    state().settings.lock()->recording_directory = recordings_.string();
    std::filesystem::create_directories(sources_);
  }

  std::expected<Meeting, std::string> import(const std::filesystem::path& source) {
    return prepare_imported_meeting(state(), source);
  }

  // The meeting folders under the recording folder.
  std::vector<std::filesystem::path> folders() const {
    std::vector<std::filesystem::path> out;
    if (!std::filesystem::exists(recordings_)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(recordings_)) out.push_back(entry.path());
    return out;
  }

  std::size_t meeting_rows() { return query_all_meetings(library()->db).size(); }

  void expect_nothing_created(const std::string& label) {
    EXPECT_TRUE(folders().empty()) << label;
    EXPECT_EQ(meeting_rows(), 0u) << label;
  }

  std::filesystem::path recordings_ = tmp_ / "recordings";
  std::filesystem::path sources_ = tmp_ / "sources";
};

std::set<std::string> entries_of(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// Each case sets its own condition and every later one, so a refusal shows that the
// checks before it passed and that it comes before the ones after it; the source does
// not exist, so a check passed by mistake would be reported as the open failure.
TEST_F(AudioImportTest, RefusesInTheOrderOfItsChecks) {
  struct Case {
    std::string name;
    bool processing, starting, library_error, recording;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a meeting is processed", true, true, true, true, std::string(kImportWhileProcessing)},
      {"only a meeting processed", true, false, false, false, std::string(kImportWhileProcessing)},
      {"a recording starts", false, true, true, true, std::string(kImportWhileRecordingStarts)},
      {"the library is broken", false, false, true, true, "The library could not be opened"},
      {"a recording runs", false, false, false, true, std::string(kImportWhileRecording)},
      {"all clear", false, false, false, false,
       "Could not open audio file: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    if (c.processing) *state().processing_meeting.lock() = "other-meeting";
    state().recording_starting->store(c.starting);
    if (c.library_error) library()->library_error = "The library could not be opened";
    if (c.recording) library()->active_recording = RecordingSession{.id = "recording-now"};

    auto imported = import(sources_ / "missing.wav");
    ASSERT_FALSE(imported) << c.name;
    EXPECT_EQ(imported.error(), c.error) << c.name;
    expect_nothing_created(c.name);

    state().processing_meeting.lock()->reset();
    state().recording_starting->store(false);
    library()->library_error.reset();
    library()->active_recording.reset();
  }
}

// A minute at 44.1 kHz becomes 960,000 samples at 16 kHz and a row that says so,
// marked for processing with a running transcription job.
TEST_F(AudioImportTest, ImportsAMinuteOfAudioAsAMeetingReadyForProcessing) {
  const auto source = sine_wav(sources_ / "lecture.wav", 44100, 60.0);
  auto imported = import(source);
  ASSERT_TRUE(imported) << imported.error();

  ASSERT_EQ(folders().size(), 1u);
  const auto folder = folders().front();
  EXPECT_EQ(entries_of(folder), (std::set<std::string>{"meeting.wav", "original.wav"}));
  auto reader = open_wav_reader(folder / "meeting.wav");
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->spec.channels, 1);
  EXPECT_EQ(reader->spec.sample_rate, 16000u);
  EXPECT_EQ(reader->total_samples, 960000u);
  EXPECT_EQ(testing::read_bytes(folder / "original.wav"), testing::read_bytes(source));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "meeting.wav"), 0600u);
  EXPECT_EQ(mode_of(folder / "original.wav"), 0600u);

  const Meeting& meeting = *imported;
  EXPECT_EQ(meeting.title, "lecture");
  EXPECT_EQ(meeting.status, "processing");
  EXPECT_EQ(meeting.processing_error, std::nullopt);
  EXPECT_EQ(meeting.duration_seconds, 60.0);
  EXPECT_EQ(meeting.microphone_path, "");
  EXPECT_EQ(meeting.system_audio_path, "");
  EXPECT_EQ(meeting.mixed_audio_path, (folder / "meeting.wav").string());
  EXPECT_EQ(meeting.ended_at, meeting.started_at);
  EXPECT_EQ(meeting.created_at, meeting.started_at);
  EXPECT_TRUE(parse_rfc3339(meeting.started_at)) << meeting.started_at;
  EXPECT_TRUE(meeting.started_at.ends_with("+00:00")) << meeting.started_at;

  auto stored = query_meeting(library()->db, meeting.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, meeting);
  const auto jobs = query_recent_jobs(library()->db);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].meeting_id, meeting.id);
  EXPECT_EQ(jobs[0].kind, "transcription");
  EXPECT_EQ(jobs[0].status, "running");
}

// Stored samples, per source: a 16 kHz file goes straight to the 16-bit conversion,
// s -> trunc(s / 32768 x 32767); a stereo file with a silent left channel and 0.5 on
// the right is a constant 0.25 after resampling as well.
TEST_F(AudioImportTest, StoresTheDecodedSignal) {
  const std::vector<std::int16_t> pcm = {0, 1, -1, 100, -100, 16384, -16384, 32767, -32768, 12345, -23456};
  testing::write_wav(sources_ / "exact.wav", 16000, pcm);
  std::vector<std::int16_t> exact;
  for (std::int16_t s : pcm) exact.push_back(static_cast<std::int16_t>(std::trunc(s / 32768.0f * 32767.0f)));
  ffmpeg_file(sources_ / "stereo.flac", testing::silent_left_input(44100, 2.0, 0.5));

  struct Case {
    std::string file;
    std::vector<std::int16_t> expected;
  };
  const std::vector<Case> cases = {
      {"exact.wav", exact},
      {"stereo.flac", std::vector<std::int16_t>(32000, 8191)},
  };
  for (const auto& c : cases) {
    auto imported = import(sources_ / c.file);
    ASSERT_TRUE(imported) << c.file << ": " << imported.error();
    ASSERT_TRUE(imported->mixed_audio_path) << c.file;
    EXPECT_EQ(testing::read_all_samples(*imported->mixed_audio_path), c.expected) << c.file;
  }
}

// The title is the file's name without its extension; the copy keeps the extension as
// written; without an extension there is no copy (the content tells the format).
TEST_F(AudioImportTest, NamesTheMeetingAfterTheFileAndKeepsACopy) {
  const auto tone = sine_wav(sources_ / "tone.wav", 48000, 0.5);
  struct Case {
    std::string file;
    std::vector<std::string> encode;
    std::string title_prefix;  // the whole title unless it is the dated default
    bool exact_title;
    std::set<std::string> entries;
  };
  const std::vector<Case> cases = {
      {"Interview.M4A", {"-c:a", "aac", "-f", "ipod"}, "Interview", true, {"meeting.wav", "original.M4A"}},
      {"  Team call  .Flac", {"-c:a", "flac", "-f", "flac"}, "Team call", true, {"meeting.wav", "original.Flac"}},
      {"voice memo", {"-c:a", "libvorbis", "-f", "ogg"}, "voice memo", true, {"meeting.wav"}},
      {"   .mp3", {"-c:a", "libmp3lame", "-f", "mp3"}, "Meeting · ", false, {"meeting.wav", "original.mp3"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-i", tone.string()};
    args.insert(args.end(), c.encode.begin(), c.encode.end());
    const auto source = ffmpeg_file(sources_ / c.file, args);
    auto imported = import(source);
    ASSERT_TRUE(imported) << c.file << ": " << imported.error();
    if (c.exact_title) {
      EXPECT_EQ(imported->title, c.title_prefix) << c.file;
    } else {
      EXPECT_TRUE(imported->title.starts_with(c.title_prefix)) << c.file << ": " << imported->title;
    }
    const auto folder = std::filesystem::path(*imported->mixed_audio_path).parent_path();
    EXPECT_EQ(entries_of(folder), c.entries) << c.file;
    for (const auto& name : c.entries) {
      if (name == "meeting.wav") continue;
      EXPECT_EQ(testing::read_bytes(folder / name), testing::read_bytes(source)) << c.file;
    }
  }
}

// A file the decoder refuses leaves no folder and no row.
TEST_F(AudioImportTest, UndecodableFilesCreateNothing) {
  const auto tone = sine_wav(sources_ / "tone.wav", 48000, 0.5);
  testing::write_bytes(sources_ / "damaged.wav", testing::wav_header_bytes({2, 44100}, 3) + std::string(3, '\x01'));
  ffmpeg_file(sources_ / "voice.ogg", {"-i", tone.string(), "-c:a", "libopus"});
  ffmpeg_file(sources_ / "first.mp3", {"-f", "lavfi", "-i", "sine=r=44100:d=1", "-write_xing", "0"});
  ffmpeg_file(sources_ / "second.mp3",
              {"-f", "lavfi", "-i", "sine=r=48000:d=1", "-write_xing", "0", "-id3v2_version", "0"});
  testing::write_bytes(sources_ / "joined.mp3",
                       testing::read_bytes(sources_ / "first.mp3") + testing::read_bytes(sources_ / "second.mp3"));

  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"damaged.wav", kAudioFileNoSamples},
      {"voice.ogg", kAudioFileOpusRefused},
      {"joined.mp3", kAudioFileRateChanged},
  };
  for (const auto& [file, error] : cases) {
    auto imported = import(sources_ / file);
    ASSERT_FALSE(imported) << file;
    EXPECT_EQ(imported.error(), error) << file;
    expect_nothing_created(file);
  }
}

TEST_F(AudioImportTest, FolderThatCannotBeMadeIsReportedWithoutARow) {
  const auto tone = sine_wav(sources_ / "tone.wav", 16000, 0.2);
  testing::write_bytes(recordings_, "a file where the recording folder should be");
  auto imported = import(tone);
  ASSERT_FALSE(imported);
  EXPECT_TRUE(imported.error().starts_with("Could not create the imported meeting folder: ")) << imported.error();
  EXPECT_EQ(meeting_rows(), 0u);
}

// The library lock is free while the file is read, and a recording that started
// meanwhile wins: the source is a pipe whose writer holds the import in its decode.
// Whether this process has `path` open: the import has passed its first checks and
// is decoding.
bool has_open(const std::filesystem::path& path) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_error;
    if (std::filesystem::read_symlink(it->path(), link_error) == path) return true;
  }
  return false;
}

TEST_F(AudioImportTest, DecodesWithoutTheLibraryLockAndChecksAgainBeforeWriting) {
  // Twenty minutes of FLAC: decoding it takes a while.
  const auto source = testing::ffmpeg_file(sources_ / "long.flac", {"-f", "lavfi", "-i", "sine=r=8000:d=1200"});
  auto import_done = std::async(std::launch::async, [&] { return import(source); });

  // The file is open once the import is past its checks.
  bool decoding = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !decoding && std::chrono::steady_clock::now() < deadline &&
       import_done.wait_for(std::chrono::seconds(0)) != std::future_status::ready;)
    decoding = has_open(source);
  ASSERT_TRUE(decoding) << "the import ended before it was seen decoding";
  {
    auto library = state().library.try_lock();
    EXPECT_TRUE(library.has_value()) << "the library lock is held during the decode";
    if (library) (*library)->active_recording = RecordingSession{.id = "started-meanwhile"};
  }

  auto imported = import_done.get();
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), kImportWhileRecording);
  expect_nothing_created("recording started during the decode");
}

// The whole import: the new meeting is shown "processing", then processed to "ready".
TEST_F(AudioImportTest, ImportedSpeechIsProcessedIntoAReadyMeeting) {
  testing::use_level_model(*state().engine, tmp_ / "model");
  const auto source = sources_ / "Standup.wav";
  testing::write_wav_f32(source, 16000, testing::words_at(16000, 3, {{1, testing::kHello}}));
  testing::RecordingShell recorder;

  auto imported = import_audio_worker(state(), recorder.shell(), source);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->status, "ready");
  EXPECT_EQ(imported->title, "Standup");
  EXPECT_NE(imported->transcript.find("hello"), std::string::npos) << imported->transcript;
  EXPECT_EQ(query_meeting(library()->db, imported->id), *imported);
  EXPECT_EQ(query_transcript_segments(library()->db, imported->id).value_or(std::vector<TranscriptSegment>{}).size(),
            1u);

  const auto changes = recorder.named("meeting-state-changed");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_NE(changes.front().payload.find(R"("status":"processing")"), std::string::npos) << changes.front().payload;
  EXPECT_NE(changes.back().payload.find(R"("status":"ready")"), std::string::npos) << changes.back().payload;
}

}  // namespace
}  // namespace tovalmie
