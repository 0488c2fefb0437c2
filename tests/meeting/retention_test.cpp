/*
 * Runs the audio retention pass against a stored library and files in a temporary folder, then
 * checks three file helpers on their own: removal of original copies, removal of a single file,
 * and folder size. The fixture builds meetings in memory, store() writes their rows, and apply()
 * sets the two retention settings and runs the pass. Edits to a Meeting must therefore come before
 * store(), and edits to its files before apply(). Outcomes are read back from the returned ids,
 * the meeting row, the retained_meeting_folders table and the folder on disk.
 */
#include "meeting/retention.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "meeting/jobs.h"
#include "support/app_state.h"
#include "support/file_limits.h"
#include "support/log_capture.h"
#include "support/meeting_rows.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using testing::AppStateTest;
using testing::insert_meeting;
using testing::LogCapture;
using testing::query_int;
using testing::run_sql;
using testing::sample_meeting;
using testing::TempDir;

using Ids = std::vector<std::string>;

// ASSERT_TRUE returns from touch() alone: a failed write marks the test as failed, but the caller
// carries on.
void touch(const fs::path& path, std::size_t bytes = 1) { ASSERT_TRUE(write_file(path, std::string(bytes, 'x'))); }

// meetings_ keeps the order of adding, which is also newest first, so the ids from apply() can be
// compared in that order.
class RetentionTest : public AppStateTest {
 protected:
  // A transcribed meeting whose three tracks and transcript.txt lie in its own folder.
  // Meetings added later are older (started one hour earlier each).
  Meeting& add(std::string id, std::string status = "ready", std::string transcript = "Text") {
    const fs::path folder = tmp_.path() / "meetings" / id;
    fs::create_directories(folder);
    for (const char* file : {"microphone.wav", "system-audio.wav", "meeting.wav", "transcript.txt"}) touch(folder / file);
    // The hour is 20 minus the number already added: 20:00 for the first, 19:00 for the second.
    // The 21st still gets 00:00; beyond that the unsigned subtraction would wrap.
    Meeting meeting = sample_meeting(id, fmt::format("2025-03-04T{:02}:00:00+00:00", 20 - meetings_.size()));
    meeting.status = std::move(status);
    meeting.transcript = std::move(transcript);
    meeting.microphone_path = (folder / "microphone.wav").string();
    meeting.system_audio_path = (folder / "system-audio.wav").string();
    meeting.mixed_audio_path = (folder / "meeting.wav").string();
    meetings_.push_back(meeting);
    // The reference points into the vector, so the next add() may invalidate it. Use it at once.
    return meetings_.back();
  }
  void store() {
    for (const Meeting& meeting : meetings_) insert_meeting(library()->db, meeting);
  }
  Ids apply(bool delete_after_transcript, std::uint32_t keep) {
    {
      // The inner block ends the settings lock before the pass starts, because the pass is handed
      // only the state and has to read the settings from there.
      auto settings = state().settings.lock();
      settings->delete_audio_after_transcript = delete_after_transcript;
      settings->audio_retention_count = keep;
    }
    return apply_audio_retention_policy(state());
  }
  fs::path folder(std::string_view id) { return tmp_.path() / "meetings" / id; }
  // Whether the meeting still has its audio, on disk and in its row.
  bool has_audio(std::string_view id) {
    const Meeting stored = query_meeting(library()->db, id).value();
    // Either file counts as audio, and microphone_path stands for the row. A pass that deleted the
    // files but left the path, or the reverse, fails the check below.
    const bool files = fs::exists(folder(id) / "microphone.wav") || fs::exists(folder(id) / "meeting.wav");
    EXPECT_EQ(files, !stored.microphone_path.empty()) << id;
    return files;
  }
  std::optional<std::string> retained(std::string_view id) {
    auto statement = library()->db.prepare("SELECT path FROM retained_meeting_folders WHERE meeting_id = ?1");
    (void)statement->bind(1, id);
    // A failed step is treated like a missing row, so nullopt covers both.
    if (!statement->step().value_or(false)) return std::nullopt;
    return statement->column_text(0).value();
  }

  std::vector<Meeting> meetings_;
};

// With a count of 2, m1 and m2 fill both places although m2 is only recorded. If m2 were skipped,
// m3 would be kept and only m4 returned.
TEST_F(RetentionTest, KeepCountCountsMeetingsWhateverTheirStatus) {
  add("m1");
  add("m2", "recorded");
  add("m3");
  add("m4");
  store();
  EXPECT_EQ(apply(false, 2), (Ids{"m3", "m4"}));
  EXPECT_TRUE(has_audio("m1"));
  EXPECT_TRUE(has_audio("m2"));
  for (const char* pruned : {"m3", "m4"}) {
    SCOPED_TRACE(pruned);
    EXPECT_FALSE(has_audio(pruned));
    const Meeting stored = query_meeting(library()->db, pruned).value();
    EXPECT_EQ(stored.system_audio_path, "");
    EXPECT_EQ(stored.mixed_audio_path, std::nullopt);
    EXPECT_EQ(stored.transcript, "Text");
    EXPECT_TRUE(fs::exists(folder(pruned) / "transcript.txt"));
    // The cleared row no longer leads to the folder that still holds transcript.txt; the retained
    // row does.
    EXPECT_EQ(retained(pruned), folder(pruned).string());
  }
  EXPECT_EQ(retained("m1"), std::nullopt);
  // A second pass finds nothing left to do.
  EXPECT_EQ(apply(false, 2), Ids{});
}

// The count of 5 plays no part here: newest loses its audio although it is within the five, and
// blank-transcript, the sixth, keeps its own.
TEST_F(RetentionTest, DeleteAfterTranscriptSparesBusyAndUntranscribedMeetings) {
  add("newest");
  add("queued-job");
  add("running-job");
  add("finished-job");
  add("recording-now");
  add("blank-transcript", "ready", " \n ");
  add("interrupted", "interrupted");
  // This row names no audio although files lie in the folder. The pass goes by the row, so the
  // meeting is neither returned nor recorded as retained.
  add("no-paths").microphone_path = "";
  meetings_.back().system_audio_path = "";
  meetings_.back().mixed_audio_path.reset();
  store();
  {
    auto library = this->library();
    upsert_processing_job(library->db, "queued-job", kTranscriptionJob, "queued", std::nullopt);
    upsert_processing_job(library->db, "running-job", kSpeakersJob, "running", std::nullopt);
    // A finished job gives no protection, unlike the queued and running ones.
    upsert_processing_job(library->db, "finished-job", kTranscriptionJob, "completed", std::nullopt);
    // The row itself says ready and has a transcript; only the active recording spares this
    // meeting.
    library->active_recording = RecordingSession{.id = "recording-now"};
  }
  EXPECT_EQ(apply(true, 5), (Ids{"newest", "finished-job"}));
  for (const char* kept : {"queued-job", "running-job", "recording-now", "blank-transcript", "interrupted"}) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(has_audio(kept));
  }
  EXPECT_EQ(retained("no-paths"), std::nullopt);
}

// A count of 0 means no limit, not that no audio is kept.
TEST_F(RetentionTest, CountZeroWithoutDeleteKeepsEverything) {
  add("m1");
  add("m2");
  store();
  EXPECT_EQ(apply(false, 0), Ids{});
  EXPECT_TRUE(has_audio("m1"));
  EXPECT_TRUE(has_audio("m2"));
}

TEST_F(RetentionTest, OriginalCopiesGoAndAnEmptiedFolderIsRemoved) {
  add("imported");
  add("gone");
  store();
  touch(folder("imported") / "original.WAV");
  // The two names can lie side by side only where file names are case-sensitive.
  touch(folder("imported") / "Original.wav");
  // Already deleted audio is no obstacle; a folder left empty goes too.
  fs::remove(folder("gone") / "microphone.wav");
  fs::remove(folder("gone") / "transcript.txt");
  EXPECT_EQ(apply(true, 0), (Ids{"imported", "gone"}));
  EXPECT_FALSE(fs::exists(folder("imported") / "original.WAV"));
  EXPECT_TRUE(fs::exists(folder("imported") / "Original.wav"));
  EXPECT_TRUE(fs::exists(folder("imported") / "transcript.txt"));
  EXPECT_FALSE(fs::exists(folder("gone")));
  // The folder's path is recorded even though the folder itself has been removed.
  EXPECT_EQ(retained("gone"), folder("gone").string());
}

TEST_F(RetentionTest, AFailedDeletionKeepsThePathsForTheNextPass) {
  add("stuck");
  store();
  // A folder where the system track should be: unlink refuses it.
  fs::remove(folder("stuck") / "system-audio.wav");
  fs::create_directory(folder("stuck") / "system-audio.wav");
  // The inner file keeps the directory from being empty, so a deletion that also takes empty
  // directories could not clear it either.
  touch(folder("stuck") / "system-audio.wav" / "keep");
  LogCapture log;
  EXPECT_EQ(apply(true, 0), Ids{});
  // Error 21 is EISDIR, Linux's answer to unlinking a directory, so the expected text is tied to
  // Linux.
  EXPECT_NE(log.text().find("[WARN][tovalmie::meeting] Could not prune audio for stuck: Is a directory (os error 21)"),
            std::string::npos)
      << log.text();
  const Meeting stored = query_meeting(library()->db, "stuck").value();
  // The row keeps its path although microphone.wav is already gone. That is harmless for a retry,
  // since a missing file does not stop the pass.
  EXPECT_EQ(stored.microphone_path, meetings_[0].microphone_path);
  EXPECT_FALSE(fs::exists(folder("stuck") / "microphone.wav"));  // deleted before the failure
  EXPECT_TRUE(fs::exists(folder("stuck") / "meeting.wav"));
  EXPECT_EQ(retained("stuck"), folder("stuck").string());
}

TEST(RemoveOriginalAudio, OnlyKnownExtensionsOfTheExactStem) {
  TempDir tmp;
  // The flag says whether the file must go. The stem is compared exactly and the extension without
  // regard to case: original.tar.wav has the stem original.tar, and .wav is all stem with no
  // extension.
  const std::vector<std::pair<std::string, bool>> files = {
      {"original.wav", true},      {"original.WAV", true},     {"original.webm", true}, {"original.Flac", true},
      {"Original.wav", false},     {"original.txt", false},    {"original", false},     {"original.tar.wav", false},
      {".wav", false},             {"original.wav.bak", false}, {"my original.mp3", false},
  };
  for (const auto& [name, removed] : files) touch(tmp / name);
  fs::create_directory(tmp / "sub");
  touch(tmp / "sub" / "original.mp3");
  touch(tmp / "target.wav");
  fs::create_symlink(tmp / "target.wav", tmp / "original.ogg");

  ASSERT_TRUE(remove_original_audio(tmp.path()));
  for (const auto& [name, removed] : files) EXPECT_EQ(fs::exists(tmp / name), !removed) << name;
  EXPECT_TRUE(fs::exists(tmp / "sub" / "original.mp3"));
  // exists() would follow the link, so is_symlink() is what shows that the link itself went while
  // its target stayed.
  EXPECT_FALSE(fs::is_symlink(tmp / "original.ogg"));
  EXPECT_TRUE(fs::exists(tmp / "target.wav"));

  EXPECT_TRUE(remove_original_audio(tmp / "missing"));
  // A directory with a matching name is not skipped; its failed removal is reported to the caller.
  fs::create_directory(tmp / "original.aac");
  auto refused = remove_original_audio(tmp.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(map_imported_audio_delete_error(refused.error()),
            "Could not delete imported audio: Is a directory (os error 21)");
}

TEST(RemoveFileIfPresent, MissingIsFineOtherFailuresAreNot) {
  TempDir tmp;
  touch(tmp / "a");
  EXPECT_TRUE(remove_file_if_present(tmp / "a"));
  EXPECT_FALSE(fs::exists(tmp / "a"));
  EXPECT_TRUE(remove_file_if_present(tmp / "a"));
  auto refused = remove_file_if_present(tmp.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Is a directory (os error 21)");
}

TEST(FolderSize, RegularFilesOnlyAndNoLinkFollowed) {
  TempDir tmp;
  const fs::path root = tmp / "meeting";
  fs::create_directories(root / "sub" / "deeper");
  touch(root / "ten", 10);
  touch(root / "sub" / "five", 5);
  touch(root / "sub" / "deeper" / "two", 2);
  touch(tmp / "large", 4096);
  fs::create_symlink(tmp / "large", root / "link-to-file");
  fs::create_directory_symlink(tmp.path(), root / "link-to-folder");
  // 10 + 5 + 2 = 17. Following the links would add the 4096 bytes and lead back into the folder
  // that contains root.
  EXPECT_EQ(folder_size(root), 17u);
  EXPECT_EQ(folder_size(root / "ten"), 0u);
  EXPECT_EQ(folder_size(tmp / "missing"), 0u);
  // What cannot be read counts 0; a meeting folder that cannot be read is named in the
  // log, a missing one is not.
  testing::LogCapture log;
  fs::permissions(root / "sub", fs::perms::none);
  {
    // A process with root's rights can read a folder whatever its mode, which would defeat the two
    // checks below.
    testing::WithoutPermissionOverride as_a_user;
    EXPECT_EQ(folder_size(root), 10u);
    EXPECT_EQ(folder_size(root / "sub"), 0u);
  }
  // Access is given back so that the tree can be read and removed again.
  fs::permissions(root / "sub", fs::perms::owner_all);
  fs::create_directory_symlink(tmp / "loop", tmp / "loop");
  EXPECT_EQ(folder_size(tmp / "loop"), 0u);
  // The two entries come from sub and loop, each asked for directly. Meeting the unreadable sub
  // while summing root adds none, or the count would be 3.
  EXPECT_EQ(log.count("Could not read the meeting folder"), 2u) << log.text();
  EXPECT_EQ(log.count("Could not read the meeting folder " + (root / "sub").string() +
                      ": Permission denied (os error 13)"), 1u);
  EXPECT_EQ(log.count("Could not read the meeting folder " + (tmp / "loop").string() +
                      ": Too many levels of symbolic links (os error 40)"), 1u);
}

}  // namespace
}  // namespace tovalmie
