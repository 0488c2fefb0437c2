// Recording start and stop against a private sound server: the "Test Mic" source is
// what the microphone hears, the speakers' null sink is what system audio hears.
#include "recording/recording_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <thread>

#include "meeting/jobs.h"
#include "recording/track_repair.h"
#include "support/app_state.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/sound_server_fixture.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace tovalmie {
namespace {

using namespace std::chrono_literals;
using testing::kMicFeedSink;
using testing::kSpeakersRate;
using testing::kSpeakersSink;
using testing::kTestMicChannels;
using testing::kTestMicRate;

namespace fs = std::filesystem;

// 2025-03-04T09:30:12+00:00, a whole second.
constexpr UtcTime kStart{std::chrono::seconds(1741080612)};

// Gives each test its own library and recording folder next to the sound server, with wall-clock
// time frozen at `kStart`. The start and stop helpers lock the library for the length of one call,
// so tests look at its state between calls through `library()`.
class RecordingSessionTest : public testing::SoundServerTest {
 protected:
  void SetUp() override {
    SoundServerTest::SetUp();
    // A fatal failure in the base set-up returns from that function alone, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    state_ = testing::make_app_state(data_.path());
    ASSERT_NE(state_, nullptr);
  }

  // Used as a temporary, the lock ends with the statement. Keeping the result in a variable across
  // `start()` or `stop()` would block them, since they take the same lock.
  Guarded<LibraryState>::Locked library() { return state_->library.lock(); }

  std::expected<Meeting, std::string> start(std::string_view title = "Weekly sync") {
    // The temporary from `library()` lives until the full expression ends, so the lock covers the
    // whole start.
    return start_recording_session(*library(), title, std::nullopt, root().string(), clock_);
  }
  std::expected<Meeting, std::string> stop() { return stop_recording_session(*library(), clock_); }

  // One level below the temporary directory and not created here, so a test can check that a
  // refused start left it absent, or put a plain file in its place.
  fs::path root() const { return recordings_.path() / "recordings"; }
  std::vector<fs::path> folders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code, a root that does not exist gives an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(root(), ec)) out.push_back(entry.path());
    return out;
  }
  // Plays `seconds` of a voice-level tone into the microphone and a tone into the
  // speakers at the same time, and waits until both have been played.
  void play_both(double seconds) {
    // A failed ASSERT in this helper leaves the helper, not the calling test, which then goes on
    // with whatever was recorded.
    ASSERT_TRUE(server->wake_sink(kSpeakersSink));
    const auto voice = testing::sine_wave(0.5f, 440.0, kTestMicRate, seconds, kTestMicChannels);
    const auto tone = testing::sine_wave(0.5f, 660.0, kSpeakersRate, seconds, 2);
    // `start_playing` returns while the sound is still playing, so the two tones overlap; the
    // waits come after both have been started.
    auto mic = server->start_playing(kMicFeedSink, voice, kTestMicRate, kTestMicChannels);
    ASSERT_TRUE(mic) << mic.error();
    auto speakers = server->start_playing(kSpeakersSink, tone, kSpeakersRate, 2);
    ASSERT_TRUE(speakers) << speakers.error();
    EXPECT_EQ(mic->wait(), 0);
    EXPECT_EQ(speakers->wait(), 0);
    // The players can finish before the captures have read the last samples; the pause keeps a
    // stop that follows from cutting off the end of the tones.
    std::this_thread::sleep_for(150ms);
  }

  // Pins the zone so that 09:30 UTC appears as "0930" in the folder name wherever the test runs.
  testing::ScopedEnv tz_{"TZ", "UTC"};
  testing::TempDir data_;
  testing::TempDir recordings_;
  // Only the wall clock is replaced, and it gives the same instant on each call. Start and end
  // times are therefore equal, while the measured duration still grows.
  Clock clock_{.utc = [] { return kStart; }};
  // Declared last and so destroyed first: this reference to the state goes before the temporary
  // directories that hold its files.
  std::shared_ptr<AppState> state_;
};

// The release threads report after the stop has returned.
void wait_for_release(const testing::LogCapture& log) {
  // Waits at most 500 x 10 ms = 5 s and returns without a failure when time runs out. It adds up
  // both messages, so a caller that cares which device was released has to check each count
  // itself.
  for (int i = 0; i < 500 && log.count("System-audio capture released") + log.count("Microphone stream released") < 2; ++i)
    std::this_thread::sleep_for(10ms);
}

std::string stored_receipt(Connection& db, std::string_view id) {
  auto statement = db.prepare("SELECT receipt FROM recording_checks WHERE meeting_id = ?1");
  EXPECT_TRUE(statement);
  EXPECT_TRUE(statement->bind(1, id));
  auto row = statement->step();
  // The step must succeed and also yield a row: a query error and a missing receipt both fail
  // here.
  EXPECT_TRUE(row && *row);
  return statement->column_text(0).value_or("");
}

// Start, a refused second start, sound on both tracks, stop, a refused second stop:
// what the page and the library see at each step.
TEST_F(RecordingSessionTest, StartAndStopCarryTheMeetingToProcessing) {
  testing::LogCapture log;
  // The spaces and the tab around the title must be gone from both the stored title and the folder
  // name.
  auto started = start("  Weekly sync \t");
  ASSERT_TRUE(started) << started.error();
  const Meeting& meeting = *started;
  const fs::path folder = root() / "2025-03-04 0930 Weekly sync";
  EXPECT_EQ(meeting.title, "Weekly sync");
  EXPECT_EQ(meeting.status, "recording");
  EXPECT_EQ(meeting.started_at, "2025-03-04T09:30:12+00:00") << "a whole second has no fraction";
  EXPECT_EQ(meeting.created_at, meeting.started_at);
  EXPECT_EQ(meeting.duration_seconds, 0.0);
  EXPECT_EQ(meeting.ended_at, std::nullopt);
  EXPECT_EQ(meeting.mixed_audio_path, std::nullopt);
  EXPECT_EQ(meeting.microphone_path, (folder / "microphone.wav").string());
  EXPECT_EQ(meeting.system_audio_path, (folder / "system-audio.wav").string());
  EXPECT_EQ(meeting.id.size(), 36u);
  EXPECT_TRUE(fs::exists(meeting.microphone_path));
  EXPECT_TRUE(fs::exists(meeting.system_audio_path));
  EXPECT_EQ(query_meeting(library()->db, meeting.id), meeting) << "the reply is what the row holds";
  EXPECT_EQ(library()->active_recording->id, meeting.id);

  // Same title and same frozen time as the first start, so the refusal can come only from the
  // recording that is already running.
  EXPECT_EQ(start(), std::unexpected(std::string(kMeetingAlreadyRecording)));
  EXPECT_EQ(folders().size(), 1u) << "the refused start made no folder";

  play_both(1.0);
  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->status, "processing");
  // The reply already names where the mix will go, although the file does not exist yet and the
  // row still holds null. Code that receives this reply must not expect to open that path.
  EXPECT_EQ(stopped->mixed_audio_path, (folder / "meeting.wav").string());
  EXPECT_FALSE(fs::exists(folder / "meeting.wav"));
  EXPECT_EQ(stopped->ended_at, "2025-03-04T09:30:12+00:00");
  EXPECT_GT(stopped->duration_seconds, 1.0);
  EXPECT_EQ(stopped->created_at, meeting.started_at);
  EXPECT_FALSE(library()->active_recording.has_value());

  auto row = query_meeting(library()->db, meeting.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "processing");
  EXPECT_EQ(row->ended_at, stopped->ended_at);
  EXPECT_EQ(row->duration_seconds, stopped->duration_seconds);
  EXPECT_EQ(row->mixed_audio_path, std::nullopt) << "the row names the mix only once it exists";
  const auto jobs = query_recent_jobs(library()->db);
  ASSERT_EQ(jobs.size(), 1u);
  // The job id is built from the meeting id and the kind of job, so it can be worked out from the
  // meeting alone.
  EXPECT_EQ(jobs[0].id, meeting.id + ":transcription");
  EXPECT_EQ(jobs[0].status, "running");

  // The receipt, field by field in its stored order.
  const std::string receipt = stored_receipt(library()->db, meeting.id);
  auto check = recording_check_from_json(receipt);
  ASSERT_TRUE(check) << receipt;
  ASSERT_TRUE(check->microphone && check->system) << receipt;
  // Parsing and writing back must reproduce the stored text byte for byte, which fixes the field
  // order and the number format as well as the values.
  EXPECT_EQ(receipt, serialize_recording_check(*check));
  EXPECT_TRUE(receipt.starts_with(R"({"microphone":{"written_seconds":)")) << receipt;
  for (const auto& [name, track, path, rate] :
       {std::tuple{"microphone", *check->microphone, stopped->microphone_path, kTestMicRate},
        std::tuple{"system", *check->system, stopped->system_audio_path, kSpeakersRate}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(track.sound_detected);
    EXPECT_TRUE(track.finalized);
    EXPECT_FALSE(track.had_errors);
    // The receipt's seconds come from the sample counter and the file's from its own contents, so
    // the tiny tolerance covers rounding only; a single lost sample, about 2e-5 s, would fail.
    EXPECT_NEAR(track.written_seconds, track_duration_seconds(path), 1e-9) << "the file holds what the receipt says";
    EXPECT_GT(track.written_seconds, 1.0);
    const auto samples = testing::read_all_samples(path);
    // The track is longer than the tone because recording runs before and after it. Counting just
    // the loud part shows that the full second arrived, within 0.1 s.
    EXPECT_NEAR(testing::tone_stats(std::span<const std::int16_t>(samples), rate).loud_seconds, 1.0, 0.1);
  }

  EXPECT_EQ(stop(), std::unexpected(std::string(kNoMeetingRecording)));

  // Releases finish on their own threads after `stop()` returns, so the log and the stream count
  // below would be a race without this wait.
  wait_for_release(log);
  const std::string text = log.text();
  std::size_t at = 0;
  for (const char* line : {"[INFO][tovalmie::meeting] Meeting stop: releasing microphone capture",
                           "[INFO][tovalmie::meeting] Meeting stop: releasing system-audio capture",
                           "[INFO][tovalmie::meeting] Meeting tracks finalized (mic=44100Hz, system=48000Hz)"}) {
    // Each search begins where the previous line was found, which is what checks the order. A
    // missing line leaves the position unchanged, so the later lines are still checked in their
    // own right.
    const auto found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << "in order: " << line << "\n" << text;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(log.count("[INFO][tovalmie::meeting] Microphone stream released"), 1u) << text;
  EXPECT_EQ(log.count("[INFO][tovalmie::meeting] System-audio capture released"), 1u) << text;
  EXPECT_EQ(log.count("[ERROR]"), 0u) << text;
  EXPECT_EQ(server->client_record_streams(), 0) << "both devices were let go";
}

TEST_F(RecordingSessionTest, LibraryErrorRefusesBeforeAnyFolder) {
  // The stored library error must come back word for word, before the start touches the disk.
  library()->library_error = "Failed to open meeting database: unable to open database file";
  EXPECT_EQ(start(), std::unexpected(std::string("Failed to open meeting database: unable to open database file")));
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_FALSE(library()->active_recording.has_value());
}

TEST_F(RecordingSessionTest, FolderThatCannotBeCreatedIsTheError) {
  // A plain file at the root's path makes creating a folder beneath it fail, without depending on
  // permissions.
  testing::write_bytes(root(), "a file where the folder should be");
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("Failed to create meeting recording folder: ")) << started.error();
  // Checked at once without polling: the folder step comes before the captures, so no device
  // should have been opened.
  EXPECT_EQ(server->client_record_streams(), 0);
}

// Without an output device there is no recording at all: the microphone track that
// was already running is finalised with what it heard, and no row is left.
TEST_F(RecordingSessionTest, NoOutputDeviceFailsWithTheMicrophoneTrackFinalised) {
  ASSERT_TRUE(server->unload_module(server->test_mic_module));
  ASSERT_TRUE(server->unload_module(server->mic_feed_module));
  ASSERT_TRUE(server->unload_module(server->speakers_module));
  // With the speakers gone, a generated tone serves as the microphone, so the microphone capture
  // can start and the failure comes from system audio. Its 16000 Hz rate is what the track's
  // header must show below.
  ASSERT_TRUE(server->load_module({"module-sine-source", "source_name=tone", "rate=16000", "frequency=440"}));
  ASSERT_TRUE(server->pactl({"set-default-source", "tone"}));
  // A level other than zero beforehand gives the check for 0.0 at the end its meaning.
  store_level(*library()->system_level, 0.5f);

  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("System audio is unavailable: ")) << started.error();
  const auto made = folders();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_FALSE(fs::exists(made[0] / "system-audio.wav"));
  // The reader needs a valid header, so opening the file shows that the track was closed properly
  // although the start failed.
  auto reader = open_wav_reader(made[0] / "microphone.wav");
  ASSERT_TRUE(reader) << "finalised before the error: " << reader.error();
  EXPECT_EQ(reader->spec.sample_rate, 16000u);
  EXPECT_EQ(query_all_meetings(library()->db).size(), 0u);
  EXPECT_FALSE(library()->active_recording.has_value());
  EXPECT_EQ(load_level(*library()->system_level), 0.0f) << "the cells are zeroed once the folder exists";
}

// A row that cannot be inserted: the files stay where the log says, the devices go.
TEST_F(RecordingSessionTest, FailedInsertKeepsTheFilesAndLogsTheFolder) {
  testing::LogCapture log;
  // The trigger makes SQLite abort the insert with this text while reads and the rest of the
  // library keep working. The text then has to appear after the "Failed to save meeting: " prefix.
  testing::run_sql(library()->db,
                   "CREATE TRIGGER refuse BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  auto started = start();
  EXPECT_EQ(started, std::unexpected(std::string("Failed to save meeting: disk is full")));
  const auto made = folders();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(fs::exists(made[0] / "microphone.wav"));
  EXPECT_TRUE(fs::exists(made[0] / "system-audio.wav"));
  EXPECT_EQ(log.count("[ERROR][tovalmie::meeting] Failed to save meeting "), 1u) << log.text();
  // The error returned to the caller does not name the folder, so the log line is where the path
  // to the kept files can be found.
  EXPECT_NE(log.text().find(made[0].string()), std::string::npos) << log.text();
  EXPECT_FALSE(library()->active_recording.has_value());
  int streams = -1;
  // Polls for up to 3 s because the captures are released in the background. Starting from -1
  // means that 0 can only come from a real query.
  for (int i = 0; i < 300 && (streams = server->client_record_streams()) != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(streams, 0) << "both captures were released";
}

// Limits the size of every file this process writes, for one scope. A write past it
// fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    // Only the soft limit is lowered. The hard limit stays as it was, which lets the destructor
    // raise the soft one again without special rights.
    limited.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  // Puts the size limit back; the signal stays ignored for the rest of the process.
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

// A disk that fills during the recording: the stop fails with the writer's text, keeps
// the receipt, and leaves the meeting "interrupted" with its repaired audio.
TEST_F(RecordingSessionTest, WriterFailureFailsTheStopAndInterruptsTheMeeting) {
  testing::LogCapture log;
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  // Copies of the shared counters are taken now because the stop clears `active_recording`. They
  // also let the loop below poll without locking the library.
  std::shared_ptr<TrackStats> microphone = library()->active_recording->microphone_writer->stats;
  std::shared_ptr<TrackStats> system = library()->active_recording->system->writer.stats;
  {
    // The library file stays far below this; the tracks pass it within 2 s.
    FileSizeLimit limit(96 * 1024);
    ASSERT_TRUE(limit.ok());
    // Both writers must have failed before the stop, or one track could still finish cleanly. The
    // loop gives up after 400 x 10 ms = 4 s, and the assertion after it tells a timeout from
    // success.
    for (int i = 0; i < 400 && !(microphone->write_failed.load() && system->write_failed.load()); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(microphone->write_failed.load() && system->write_failed.load());

    // The limit is still in force here, so the repair that follows the failed stop has to manage
    // without making a track longer than the limit.
    auto stopped = stop();
    ASSERT_FALSE(stopped);
    // Samples reach the disk when the buffer fills or at the header rewrite, so the
    // full disk shows up as either of the writer's texts.
    EXPECT_TRUE(stopped.error().starts_with("Failed to write audio track: ") ||
                stopped.error().starts_with("Failed to flush audio track: "))
        << stopped.error();
    // The microphone's log line must carry exactly the error the caller got. For system audio just
    // the prefix is checked, since its writer may have failed with the other text.
    EXPECT_EQ(log.count("[ERROR][tovalmie::meeting] Failed to finalize microphone track: " + stopped.error()), 1u)
        << log.text();
    EXPECT_EQ(log.count("[ERROR][tovalmie::meeting] Failed to finalize system-audio track: "), 1u) << log.text();

    auto row = query_meeting(library()->db, started->id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "interrupted");
    EXPECT_EQ(row->processing_error, stopped.error()) << "the microphone's error wins";
    EXPECT_EQ(row->ended_at, "2025-03-04T09:30:12+00:00");
    // The duration comes from the repaired files, taking the longer track: tracks of 1.0 s and 1.1
    // s would give 1.1.
    EXPECT_NEAR(row->duration_seconds,
                std::max(track_duration_seconds(row->microphone_path), track_duration_seconds(row->system_audio_path)),
                1e-9);
    EXPECT_GT(row->duration_seconds, 0.3);
    EXPECT_TRUE(track_has_audio(row->microphone_path));
    EXPECT_TRUE(track_has_audio(row->system_audio_path));
    EXPECT_TRUE(query_recent_jobs(library()->db).empty()) << "no transcription job for a failed stop";

    // The receipt is saved even when the stop fails, and it records the failure on both tracks.
    auto check = recording_check_from_json(stored_receipt(library()->db, started->id));
    ASSERT_TRUE(check && check->microphone && check->system);
    for (const SavedTrackCheck& track : {*check->microphone, *check->system}) {
      EXPECT_FALSE(track.finalized);
      EXPECT_TRUE(track.had_errors);
    }
  }
  // A failed stop still ends the session, so a second stop finds nothing to stop instead of trying
  // again.
  EXPECT_FALSE(library()->active_recording.has_value());
  EXPECT_EQ(stop(), std::unexpected(std::string(kNoMeetingRecording)));
  wait_for_release(log);
  EXPECT_EQ(server->client_record_streams(), 0) << "the devices were let go all the same";
}

}  // namespace
}  // namespace tovalmie
