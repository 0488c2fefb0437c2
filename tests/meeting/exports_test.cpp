/*
 * Checks how a meeting leaves the library as plain text, as Markdown or as a copy of an audio
 * track. The small formatters for durations, stamps, lines and segments are tested first, since
 * the two renderers are then compared with whole expected documents. The audio tests work on real
 * files in a temporary folder and look at contents, permission bits and error texts, including the
 * case where source and destination are one file.
 */
#include "meeting/exports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "support/temp_dir.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

using namespace testing;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The second action item lacks the "Action item:" marker and is missing from the rendered
// documents below, so the renderers filter the stored list once more.
Meeting small_meeting() {
  Meeting meeting;
  meeting.id = "m1";
  meeting.title = "Weekly sync";
  meeting.started_at = "2025-03-04T09:30:00+00:00";
  meeting.duration_seconds = 59.5;
  meeting.transcript = "Hello everyone. Budget is ready.";
  meeting.action_items = {"Action item: send the budget to Ana.", "not an item"};
  return meeting;
}

const std::vector<TranscriptSegment> kSegments = {
    {0.0, 4.0, "  Hello everyone. ", "You"},
    {4.0, 9.0, "Budget is ready.", "Speaker 2"},
};

TEST(ExportTimes, DurationsAreWholeSecondsInHours) {
  // Seconds are rounded, so 59.5 becomes a full minute, and hours may grow past two digits.
  // Negative values and NaN count as zero. Values that are too large stop at 2^64 - 1 seconds:
  // 5124095576030431 * 3600 + 15 = 18446744073709551615.
  const struct {
    double seconds;
    const char* expected;
  } cases[] = {
      {59.5, "00:01:00"},   {59.4, "00:00:59"}, {-3.0, "00:00:00"},      {kNaN, "00:00:00"},
      {-kInf, "00:00:00"},  {3725.0, "01:02:05"}, {3725.4, "01:02:05"}, {360000.0, "100:00:00"},
      {kInf, "5124095576030431:00:15"}, {1e300, "5124095576030431:00:15"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_export_duration(c.seconds), c.expected) << c.seconds;
}

TEST(ExportTimes, StampsAreWholeMilliseconds) {
  // The same limit counts milliseconds here, hence the smaller hour number for infinity. 0.0625 is
  // exact in binary, so 62.5 ms is a true half, and rounding halves to even would give 062.
  const struct {
    double seconds;
    const char* expected;
  } cases[] = {
      {3725.25, "01:02:05.250"}, {65.25, "00:01:05.250"}, {5.0, "00:00:05.000"},
      {0.0625, "00:00:00.063"},  // 62.5 ms: halves away from zero
      {-1.0, "00:00:00.000"},    {kNaN, "00:00:00.000"},  {kInf, "5124095576030:25:51.615"},
      {1e17, "5124095576030:25:51.615"},  // 1e20 ms is past the largest count
  };
  for (const auto& c : cases) EXPECT_EQ(format_export_stamp(c.seconds), c.expected) << c.seconds;
}

TEST(ExportTextLines, SplitsAtLineFeeds) {
  using Lines = std::vector<std::string_view>;
  // A line feed ends a line rather than separating two, so a final one adds no empty line. The
  // results are views into the text, which must outlive them; the literals here do.
  const struct {
    const char* name;
    std::string_view text;
    Lines expected;
  } cases[] = {
      {"empty text", "", {}},
      {"one line", "a", {"a"}},
      {"no line after a final line feed", "a\n", {"a"}},
      {"a lone line feed", "\n", {""}},
      {"empty line kept", "a\n\nb", {"a", "", "b"}},
      {"carriage return before a line feed dropped", "a\r\nb\r\n", {"a", "b"}},
      {"other carriage returns kept", "a\rb\r", {"a\rb\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(export_text_lines(c.text), c.expected) << c.name;
}

TEST(ExportSegmentLine, StampSpeakerAndTrimmedText) {
  // The text is trimmed but the speaker is not: "Ana " keeps its blank before the colon. An absent
  // speaker is printed as "Speaker", while an empty one stays empty.
  EXPECT_EQ(export_segment_line({3725.25, 3726.0, "  Ship it. ", "Ana "}), "[01:02:05.250] Ana : Ship it.");
  EXPECT_EQ(export_segment_line({5.0, 6.0, "no speaker", std::nullopt}), "[00:00:05.000] Speaker: no speaker");
  EXPECT_EQ(export_segment_line({5.0, 6.0, " \t", ""}), "[00:00:05.000] : ");
}

TEST(RenderMeetingText, SmallMeeting) {
  // An empty summary leaves an empty line under its heading here, where the Markdown form prints a
  // sentence instead.
  EXPECT_EQ(render_meeting_text(small_meeting(), kSegments),
            "Weekly sync\n"
            "Recorded: 2025-03-04T09:30:00+00:00\n"
            "Duration: 00:01:00\n"
            "\n"
            "SUMMARY\n"
            "\n"
            "\n"
            "ACTION ITEMS\n"
            "- [ ] Action item: send the budget to Ana.\n"
            "\n"
            "TRANSCRIPT\n"
            "You: Hello everyone.\n"
            "\n"
            "Speaker 2: Budget is ready.\n");
}

TEST(RenderMeetingMarkdown, SmallMeeting) {
  EXPECT_EQ(render_meeting_markdown(small_meeting(), kSegments),
            "# Weekly sync\n"
            "\n"
            "- Recorded: 2025-03-04T09:30:00+00:00\n"
            "- Duration: 00:01:00\n"
            "\n"
            "## Summary\n"
            "\n"
            "No summary available.\n"
            "\n"
            "## Action items\n"
            "\n"
            "- [ ] Action item: send the budget to Ana.\n"
            "\n"
            "## Transcript\n"
            "\n"
            "You: Hello everyone.\n"
            "\n"
            "Speaker 2: Budget is ready.\n");
}

TEST(RenderMeetingText, NotesAndSummaryInBothForms) {
  Meeting meeting = small_meeting();
  meeting.title = "Q&A";
  meeting.started_at = "not a time";
  meeting.duration_seconds = kNaN;
  meeting.summary = "  ";  // blank but not empty: shown as it is
  // The "custom_prompt" note is stored first but printed last, under "Notes". The other one is
  // numbered 1 although it is second in the list, so the number counts custom notes and not list
  // positions.
  meeting.local_notes = {{"custom_prompt", " Remember the venue "}, {"a", "First\nSecond"}};
  // No segment names a speaker, so both renderers fall back to the meeting's stored transcript and
  // the segment's own text does not appear.
  const std::vector<TranscriptSegment> no_speakers = {{0.0, 1.0, "ignored", std::nullopt}};

  EXPECT_EQ(render_meeting_text(meeting, no_speakers),
            "Q&A\nRecorded: not a time\nDuration: 00:00:00\n\nSUMMARY\n  \n\nACTION ITEMS\n"
            "- [ ] Action item: send the budget to Ana.\n"
            "\nCustom note 1\nFirst\nSecond\n"
            "\nNotes\nRemember the venue\n"
            "\nTRANSCRIPT\nHello everyone. Budget is ready.\n");
  EXPECT_EQ(render_meeting_markdown(meeting, no_speakers),
            "# Q&A\n\n- Recorded: not a time\n- Duration: 00:00:00\n\n## Summary\n\n  \n\n## Action items\n\n"
            "- [ ] Action item: send the budget to Ana.\n"
            "\n## Custom note 1\n\nFirst\nSecond\n"
            "\n## Notes\n\nRemember the venue\n"
            "\n## Transcript\n\nHello everyone. Budget is ready.\n");
}

struct AudioCopy : ::testing::Test {
  TempDir tmp;
  // Built from `tmp`, so it must stay declared after it: members are initialised in declaration
  // order.
  std::filesystem::path track = tmp / "meeting.wav";
  void SetUp() override {
    ASSERT_TRUE(write_file(track, "RIFF track bytes").has_value());
    ASSERT_EQ(::chmod(track.c_str(), 0640), 0);
  }
};

// A replaced file keeps its mode; a new copy takes the track's, whatever the umask: a
// private track never becomes a copy others can read.
TEST_F(AudioCopy, CopiesContentsAndTheTracksPermissions) {
  const auto mode_of = [](const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  const auto destination = tmp / "export.wav";
  // The old content is longer than the track's 16 bytes, so a copy that did not truncate the file
  // would leave a tail behind.
  ASSERT_TRUE(write_file(destination, "an older and longer file at the destination").has_value());
  ASSERT_EQ(::chmod(destination.c_str(), 0664), 0);
  ASSERT_TRUE(copy_audio_track(track.string(), destination).has_value());
  EXPECT_EQ(read_file(destination).value(), "RIFF track bytes");
  EXPECT_EQ(mode_of(destination), 0664u);

  const mode_t saved_umask = ::umask(022);
  // Under umask 022 a file created with the usual 0666 comes out as 0644. The 0600 and 0640 rounds
  // therefore pass only if the mode is taken from the track. Each round uses a new file name, so
  // the copy creates a file rather than replacing one.
  for (const mode_t track_mode : {0600u, 0640u, 0644u}) {
    ASSERT_EQ(::chmod(track.c_str(), track_mode), 0);
    const auto fresh = tmp / fmt::format("new-{:o}.wav", track_mode);
    ASSERT_TRUE(copy_audio_track(track.string(), fresh).has_value());
    EXPECT_EQ(mode_of(fresh), track_mode);
  }
  ::umask(saved_umask);
}

TEST_F(AudioCopy, TrackWithoutStoredPathIsNotAvailable) {
  for (const std::optional<std::string>& stored : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto copied = copy_audio_track(stored, tmp / "export.wav");
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(), "That audio track is not available yet");
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "export.wav"));
}

TEST_F(AudioCopy, RemovedTrackFailsWithTheOsError) {
  ASSERT_TRUE(std::filesystem::remove(track));
  const auto copied = copy_audio_track(track.string(), tmp / "export.wav");
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), "Failed to export audio: No such file or directory (os error 2)");
}

TEST_F(AudioCopy, DestinationThatIsTheTrackItselfKeepsIt) {
  // A hard link is the same file under an unrelated path, so comparing paths, even normalised
  // ones, would miss it. Opening such a destination for writing with truncation would empty the
  // track before it was read.
  ASSERT_EQ(::link(track.c_str(), (tmp / "linked.wav").c_str()), 0);
  for (const auto& destination : {track, tmp / "." / "meeting.wav", tmp / "linked.wav"}) {
    EXPECT_TRUE(copy_audio_track(track.string(), destination).has_value()) << destination;
    EXPECT_EQ(read_file(track).value(), "RIFF track bytes") << destination;
  }
}

}  // namespace
}  // namespace tovalmie
