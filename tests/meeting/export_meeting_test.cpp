/*
 * Exports a meeting stored in a test library to real files and checks content, permissions,
 * refusals and what is left on disk. The fixture stores the meeting with its segments and prepares
 * an export folder and the list of the application's own folders; the tests then go through one
 * helper that passes all this to the export. Text formats are compared with what their renderers
 * return for the same data, while PDF and Word files go to outside checkers. The last test needs
 * no library and calls the destination check directly.
 */
#include "meeting/export_meeting.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "meeting/export_captions.h"
#include "meeting/exports.h"
#include "support/app_state.h"
#include "support/meeting_rows.h"
#include "support/run_tool.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

using Done = std::expected<void, std::string>;

namespace fs = std::filesystem;
using testing::AppStateTest;
using testing::insert_meeting;
using testing::insert_segment;
using testing::run_tool;
using testing::ToolResult;
using testing::sample_meeting;

const std::vector<TranscriptSegment> kSegments = {
    {0.0, 2.5, "Grüße aus Köln — ça va ?", std::string("Zoë")},
    {2.5, 3.0, "", std::nullopt},
    {360000.0, 360002.0, "A hundred hours in", std::string("You")},
};

// An unreadable file gives a marker text, so the comparison fails with a visible value and the
// test goes on.
std::string read_all(const fs::path& path) { return read_file(path).value_or("<unreadable>"); }

// The base class sets up first, since the members below build their paths from its tmp_ and SetUp
// uses its library.
class ExportMeeting : public AppStateTest {
 protected:
  void SetUp() override {
    AppStateTest::SetUp();
    fs::create_directories(meeting_dir_);
    fs::create_directories(out_);
    fs::create_directories(own_[0]);
    ASSERT_TRUE(write_file(meeting_dir_ / "microphone.wav", "RIFF-microphone-bytes"));
    meeting_.title = "Réunion hebdo";
    meeting_.microphone_path = (meeting_dir_ / "microphone.wav").string();
    // The row names this track though the file does not exist, so a system_audio export passes the
    // check for a missing track and fails later, on opening the file.
    meeting_.system_audio_path = (meeting_dir_ / "system-audio.wav").string();  // never written
    meeting_.local_notes = {{"summary_prompt", "Résumé"}};
    // The call needs this->, because the new variable hides the method's name from its own
    // initializer on.
    auto library = this->library();
    insert_meeting(library->db, meeting_);
    for (const TranscriptSegment& segment : kSegments) insert_segment(library->db, "m1", segment);
  }

  // The destination goes through as a string with its length, so a NUL byte inside it reaches the
  // export.
  std::expected<void, std::string> run(std::string_view format, const fs::path& destination,
                                       std::string_view id = "m1") {
    return export_meeting(state().library, id, format, destination.string(), own_);
  }

  // Files left beside the destination: none but those the test made.
  std::vector<std::string> out_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out_)) names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted to make two listings
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Kept as a member so that expected texts are rendered from the same values that SetUp stores.
  Meeting meeting_ = sample_meeting("m1");
  fs::path meeting_dir_ = tmp_ / "recordings" / "m1";
  fs::path out_ = tmp_ / "out";
  std::vector<fs::path> own_ = {tmp_ / "data", tmp_ / "models", tmp_ / "logs"};
};

TEST_F(ExportMeeting, EveryFormatWritesItsFile) {
  struct Case {
    const char* format;
    std::string expected;  // empty: judged by an outside checker below
  };
  const Case cases[] = {
      {"markdown", render_meeting_markdown(meeting_, kSegments)},
      {"text", render_meeting_text(meeting_, kSegments)},
      {"srt", render_meeting_srt(kSegments)},
      {"vtt", render_meeting_vtt(kSegments)},
      {"json", render_meeting_json(meeting_, kSegments)},
      {"microphone_audio", "RIFF-microphone-bytes"},
      {"pdf", ""},
      {"docx", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const fs::path destination = out_ / fmt::format("export.{}", c.format);
    // Each export meets a file already in its place; a write that did not cut it off would leave
    // the old tail behind a shorter text.
    ASSERT_TRUE(write_file(destination, "an older file that is longer than some exports"));
    ASSERT_EQ(run(c.format, destination), Done());
    if (!c.expected.empty()) {
      EXPECT_EQ(read_all(destination), c.expected);
    }
    struct stat st{};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    // The mask removes the file type bits of st_mode. What remains must be read and write for the
    // owner alone, for every format.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_NE(read_all(out_ / "export.srt").find("100:00:00,000 --> 100:00:02,000\nYou: A hundred hours in"),
            std::string::npos);

  const ToolResult pdf = run_tool({"qpdf", "--check", (out_ / "export.pdf").string()});
  EXPECT_EQ(pdf.exit_code, 0) << pdf.output << pdf.errors;
  const ToolResult zip = run_tool({"unzip", "-t", (out_ / "export.docx").string()});
  EXPECT_EQ(zip.exit_code, 0) << zip.output;
  // Unpacked outside the export folder, whose entries are counted at the end: one for each of the
  // eight cases.
  const fs::path unpacked = tmp_ / "unpacked";
  ASSERT_EQ(run_tool({"unzip", "-q", (out_ / "export.docx").string(), "-d", unpacked.string()}).exit_code, 0);
  const ToolResult xml = run_tool({"xmllint", "--noout", (unpacked / "word" / "document.xml").string()});
  EXPECT_EQ(xml.exit_code, 0) << xml.errors;
  EXPECT_NE(read_all(unpacked / "word" / "document.xml").find("Grüße aus Köln"), std::string::npos);

  // Only the exported files: no temporary file stays behind.
  EXPECT_EQ(out_entries().size(), std::size(cases));
}

TEST_F(ExportMeeting, RefusalsComeInTheirOrderAndWriteNothing) {
  // A folder that leads into the data folder through a link is the data folder, and so
  // is a link at the destination itself: the export would replace what it points to.
  fs::create_symlink(own_[0], tmp_ / "link-to-data");
  // The link's target does not exist, so the link has to be resolved without relying on a file
  // behind it.
  fs::create_symlink(own_[0] / "settings.json", tmp_ / "innocent.md");
  struct Case {
    const char* label;
    std::string id, format;
    fs::path destination;
    std::string error;
  };
  const fs::path fine = out_ / "x.md";
  // Read whole, this path leads out of the data folder into the export folder; the
  // system reads it only up to the NUL, which is inside the data folder.
  const fs::path nul_into_data = (own_[0] / "stolen.md").string() + std::string(1, '\0') + "/../../out/x.md";
  // An unknown id with an unsupported format reports the id, which shows that the meeting is
  // looked up first. Format names are matched exactly: neither "MARKDOWN" nor the extension "md"
  // will do. Audio copies get the same NUL check as rendered text. In the dot-dot case the path
  // starts in the export folder, yet out/../data is the data folder.
  const Case cases[] = {
      {"unknown id before format", "nobody", "MARKDOWN", fine, "Meeting not found"},
      {"upper-case id", "m1", "MARKDOWN", fine, "Unsupported meeting export format"},
      {"extension as id", "m1", "md", fine, "Unsupported meeting export format"},
      {"relative destination", "m1", "markdown", "x.md", std::string(kExportDestinationNotAbsolute)},
      {"a NUL byte in the path", "m1", "markdown", nul_into_data, std::string(kExportDestinationHoldsNul)},
      {"a NUL byte in an audio copy's path", "m1", "microphone_audio", nul_into_data,
       std::string(kExportDestinationHoldsNul)},
      {"inside the data folder", "m1", "markdown", own_[0] / "meetings.sqlite3", std::string(kExportDestinationOwnFolder)},
      {"the logs folder itself", "m1", "text", own_[2], std::string(kExportDestinationOwnFolder)},
      {"through a link", "m1", "json", tmp_ / "link-to-data" / "settings.json", std::string(kExportDestinationOwnFolder)},
      {"dot-dot back into data", "m1", "json", out_ / ".." / "data" / "x.json", std::string(kExportDestinationOwnFolder)},
      {"a link at the destination", "m1", "markdown", tmp_ / "innocent.md", std::string(kExportDestinationOwnFolder)},
      {"no mixed track yet", "m1", "mixed_audio", fine, std::string(kExportAudioTrackMissing)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.format, c.destination, c.id), std::unexpected(c.error)) << c.label;
  }
  // Checked after all the cases, so a file left by any one of them, temporary or not, shows up
  // here.
  EXPECT_TRUE(out_entries().empty());
  EXPECT_TRUE(fs::is_empty(own_[0]));

  // This destination passes the checks and fails at the write itself, so the message joins the
  // format's name with the system's reason.
  auto missing_folder = run("markdown", out_ / "missing" / "x.md");
  ASSERT_FALSE(missing_folder);
  EXPECT_TRUE(missing_folder.error().starts_with("Failed to export Markdown: No such file or directory"))
      << missing_folder.error();
  auto lost_track = run("system_audio", out_ / "x.wav");
  ASSERT_FALSE(lost_track);
  EXPECT_TRUE(lost_track.error().starts_with("Failed to export audio: No such file or directory")) << lost_track.error();
}

// A destination that is there and is no file (a pipe, a folder, a link to a pipe) is
// refused for every kind of export, and stays as it was: the write would have put a
// regular file in its place.
TEST_F(ExportMeeting, ADestinationThatIsNoFileIsRefusedAndKept) {
  const fs::path pipe = out_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_directory(out_ / "folder");
  fs::create_symlink(pipe, out_ / "link-to-pipe");
  const std::vector<std::string> made = out_entries();
  // One rendered text, both binary documents and one copied file are tried against each kind of
  // obstacle.
  for (const char* format : {"markdown", "pdf", "docx", "microphone_audio"})
    for (const char* name : {"pipe", "folder", "link-to-pipe"}) {
      EXPECT_EQ(run(format, out_ / name), std::unexpected(std::string(kExportDestinationNotAFile)))
          << format << " to " << name;
    }
  // symlink_status does not follow links, so a link replaced by a regular file would be noticed.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(out_ / "folder")));
  EXPECT_TRUE(fs::is_empty(out_ / "folder"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(out_ / "link-to-pipe")));
  EXPECT_EQ(out_entries(), made);

  // A link to a regular file, and a dangling one, still lead to a file to write.
  ASSERT_TRUE(write_file(out_ / "old.md", "old"));
  fs::create_symlink(out_ / "old.md", out_ / "link-to-file.md");
  fs::create_symlink(out_ / "new.md", out_ / "dangling.md");
  EXPECT_EQ(run("markdown", out_ / "link-to-file.md"), Done());
  EXPECT_EQ(run("markdown", out_ / "dangling.md"), Done());
  // Both are read by their own names and not through the links: had an export merely replaced the
  // link, old.md would still hold "old" and new.md would not exist.
  EXPECT_TRUE(read_all(out_ / "old.md").starts_with("# Réunion hebdo"));
  EXPECT_TRUE(read_all(out_ / "new.md").starts_with("# Réunion hebdo"));
}

// A write that fails half way (here: at the file size limit) leaves the file that was there.
TEST_F(ExportMeeting, AFailedWriteKeepsTheExistingFile) {
  const fs::path destination = out_ / "meeting.json";
  ASSERT_TRUE(write_file(destination, "previous"));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the size limit raises SIGXFSZ, which ends the process by default. When it is
  // ignored, the write returns an error that the export can report.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Ten bytes is less than either export needs; the audio alone has 21. Lowering just the soft
  // limit allows it to be raised again afterwards.
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Both results are stored and the limit and handler restored before anything is asserted: a
  // failed ASSERT returns at once and would leave the limit on for the rest of the process.
  const auto json = run("json", destination);
  const auto audio = run("microphone_audio", destination);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(json);
  EXPECT_TRUE(json.error().starts_with("Failed to export JSON: File too large")) << json.error();
  ASSERT_FALSE(audio);
  EXPECT_TRUE(audio.error().starts_with("Failed to export audio: File too large")) << audio.error();
  EXPECT_EQ(read_all(destination), "previous");
  // The partly written data must not stay behind under another name either.
  EXPECT_EQ(out_entries(), std::vector<std::string>{"meeting.json"});
}

// Folders are compared by whole path components, not by leading characters: "tovalmie-exports"
// begins like "tovalmie" but is a different folder. The parent of an own folder is allowed, as
// palvork/m.md shows next to palvork/models. A trailing slash or "/." still names the folder
// itself and is refused.
TEST(ExportDestination, AbsolutePathsOutsideTheOwnFoldersPass) {
  const std::vector<fs::path> own = {"/home/u/.local/share/tovalmie", "/home/u/.local/share/palvork/models"};
  const struct {
    fs::path path;
    bool allowed;
  } cases[] = {
      {"/home/u/Documents/m.md", true},
      {"/home/u/.local/share/tovalmie-exports/m.md", true},  // a sibling with the same start
      {"/home/u/.local/share/palvork/m.md", true},
      {"/home/u/.local/share/tovalmie/m.md", false},
      {"/home/u/.local/share/tovalmie/meetings/a/b.md", false},
      {"/home/u/.local/share/palvork/models/", false},
      {"/home/u/.local/share/tovalmie/.", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_export_destination(c.path, own).has_value(), c.allowed) << c.path;
}

}  // namespace
}  // namespace tovalmie
