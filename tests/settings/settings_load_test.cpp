/*
 * Runs load_settings() against a real file in a throwaway home folder and checks the record
 * returned, the bytes left on disk and the log. The fixture redirects the environment and the log;
 * its helpers write the file and read both back. The tests follow the roads a load can take: no
 * file, so the defaults are saved; a strictly readable file, saved again only if something in it
 * was changed; a JSON object that lacks keys, completed and saved; and unusable input, left in
 * place while the defaults are used. Looped cases share one growing log, so several compare only
 * the text added since the case began.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>

#include "settings/settings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/log.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A home folder of its own, no XDG_DATA_HOME, and the log captured in a file.
class SettingsLoad : public ::testing::Test {
 protected:
  // The members are built before this runs, so HOME already points into tmp_. The log folder sits
  // beside the home folder, outside the tree whose contents the tests check.
  void SetUp() override {
    fs::create_directories(tmp_ / "home");
    fs::create_directories(tmp_ / "log");
    // Handed to the sink as its stdout, in place of the test runner's own output.
    out_fd_ = ::open((tmp_ / "log" / "stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A failed ASSERT here leaves SetUp at once. googletest then skips the test body but still
    // runs TearDown, possibly with out_fd_ at -1.
    ASSERT_GE(out_fd_, 0);
    LogSinkConfig config;
    config.file = tmp_ / "log" / "tovalmie.log";
    config.stdout_fd = out_fd_;
    ASSERT_TRUE(install_log_sink(std::move(config)).has_value());
  }
  void TearDown() override {
    // The sink goes before the descriptor it was given: the other way round a late line could land
    // on a closed descriptor, or on a file that has since taken its number.
    uninstall_log_sink();
    ::close(out_fd_);
  }

  // Where the settings live while XDG_DATA_HOME is unset. The path is spelled out rather than
  // asked from the code under test, so a wrong path there shows up as a file that is missing here.
  fs::path file() const { return tmp_ / "home" / ".local" / "share" / "tovalmie" / "settings.json"; }

  // Puts `text` in the settings file byte for byte, making the folder on first use and replacing
  // what an earlier case left.
  void write(const std::string& text) {
    fs::create_directories(file().parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a load can look at the file.
    std::ofstream(file(), std::ios::binary) << text;
  }

  // The marker stands for a file that cannot be read, so a comparison with the expected text fails
  // with a readable value instead of throwing.
  std::string file_text() const { return read_file(file()).value_or("<missing>"); }
  // Gives an empty text until a log file exists, which lets a test take its size as the starting
  // point for new lines.
  std::string log_text() const { return read_file(tmp_ / "log" / "tovalmie.log").value_or(""); }

  // The end of the line: what follows the time stamp.
  std::string unreadable_line(const fs::path& path) const {
    // Callers match this with ends_with or a search, since the time stamp in front differs on each
    // run. The closing line feed is part of the match, so nothing may follow on the same line.
    return "[ERROR][tovalmie::settings] Could not read settings at " + path.string() +
           "; using defaults without overwriting the file\n";
  }

  // tmp_ must stay declared before home_, whose initializer uses it. Members are destroyed in
  // reverse order, so the folder goes after both environment guards.
  TempDir tmp_;
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  // A value inherited from the surrounding environment would win over HOME and lead the tests to a
  // real data folder.
  ScopedEnv data_{"XDG_DATA_HOME", std::nullopt};
  int out_fd_ = -1;
};

// Searches the whole log, so it shows that a line was written during the test but not by which
// call.
bool log_has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

// A missing file is the normal first start: the defaults are returned and saved, and nothing is
// logged as an error.
TEST_F(SettingsLoad, NoFileWritesTheDefaults) {
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_EQ(file_text(), settings_file_text(default_settings()));
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions along with the setuid, setgid and
  // sticky bits, so an unexpected special bit fails the check too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();
}

// Each text fails in a different way. The wrong-type case gets furthest: it is a JSON object
// without most keys, so completion is tried, but "yes" for the boolean hide_dock_icon still makes
// it unusable.
TEST_F(SettingsLoad, UnusableFileIsLeftAsItIs) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"not JSON", "model = parakeet\n"},
      {"cut short", R"({"model":"parakeet-tdt-0.6b-v3","engine_type":)"},
      {"not UTF-8", "{\"model\":\"\xff\xfe\"}"},
      {"wrong type after completion", R"({"theme":"dark","hide_dock_icon":"yes"})"},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    // The log grows from case to case. Remembering its length here lets the checks below see only
    // what this load added.
    const std::string log_before = log_text();
    EXPECT_EQ(load_settings(), default_settings());
    EXPECT_EQ(file_text(), c.text);
    const std::string new_lines = log_text().substr(log_before.size());
    EXPECT_TRUE(new_lines.ends_with(unreadable_line(file()))) << new_lines;
    // One line feed in the new text means one line: the failure is reported once, with no second
    // message from a save or a completion.
    EXPECT_EQ(std::count(new_lines.begin(), new_lines.end(), '\n'), 1) << new_lines;
  }
}

TEST_F(SettingsLoad, FolderInPlaceOfTheFileIsLeftAlone) {
  // Creates the settings path itself as a folder with a child in it. The child shows that the
  // folder was neither emptied nor replaced.
  fs::create_directories(file() / "inside");
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
  EXPECT_TRUE(log_has(log_text(), unreadable_line(file())));
}

// Files that must not be read whole, or at all: each is refused at once, left as it
// is, and the defaults are used.
TEST_F(SettingsLoad, FilesThatCannotBeSettingsAreRefusedWithoutWaiting) {
  // The makers below create the entry directly, and apart from write() none of them creates the
  // folder it needs.
  fs::create_directories(file().parent_path());
  // `make` puts an entry at the settings path and `unchanged` looks at that entry afterwards
  // without reading its content, as reading the FIFO or /dev/zero would hang the test itself.
  const struct {
    const char* name;
    std::function<void()> make;
    std::function<bool()> unchanged;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); },
       [&] { return fs::is_fifo(fs::symlink_status(file())); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file()); },
       [&] { return fs::read_symlink(file()) == "/dev/zero"; }},
      {"100 MB of zero bytes",
       [&] {
         // resize_file works only on an existing file, so an empty one is made first.
         std::ofstream(file(), std::ios::binary).close();
         // Growing the file fills it with zero bytes without the test writing them.
         fs::resize_file(file(), 100'000'000);
       },
       [&] { return fs::file_size(file()) == 100'000'000u; }},
      {"valid JSON past 1 MiB",
       [&] { write(R"({"model":")" + std::string(1100 * 1024, 'x') + "\"}"); },
       [&] { return fs::file_size(file()) > 1024u * 1024u; }},
  };
  // The last case is well-formed JSON of a little over 1100 * 1024 = 1126400 bytes, above the
  // 1048576 of 1 MiB, so only its size can be the reason to refuse it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string log_before = log_text();
    // The load runs on its own thread because it might never return: a blocking open of a FIFO for
    // reading waits for a writer, and /dev/zero has no end.
    auto loading = std::async(std::launch::async, [] { return load_settings(); });
    // Two seconds is a generous bound for a refusal that should need no reading, not a measure of
    // speed.
    if (loading.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ADD_FAILURE() << "start-up waits on the settings file";
      // Lets a reader stuck on the FIFO go, so the test can end.
      const int writer = ::open(file().c_str(), O_WRONLY | O_NONBLOCK);
      // With O_NONBLOCK the open fails when no reader holds the FIFO, so the descriptor may be -1.
      // Closing it lets a waiting reader see the end of the file.
      if (writer >= 0) ::close(writer);
    }
    // get() waits for the thread without a limit, which is why a stuck reader has to be released
    // above.
    EXPECT_EQ(loading.get(), default_settings());
    EXPECT_TRUE(c.unchanged());
    EXPECT_TRUE(log_text().substr(log_before.size()).ends_with(unreadable_line(file()))) << log_text();
    // Clears the path for the next case, since mkfifo and create_symlink fail on an existing name.
    // For the link this removes the link and not its target.
    fs::remove(file());
  }
}

TEST_F(SettingsLoad, StatusErrorsOtherThanMissingWriteNothing) {
  // The file's status cannot be read, but not because it is missing: a file may well
  // be there, so nothing is written.
  struct Case {
    // Each case builds a data folder path whose status cannot be read, and returns it for use as
    // XDG_DATA_HOME.
    const char* name;
    std::function<fs::path(const fs::path&)> data_home;  // made inside the temporary folder
  };
  const Case cases[] = {
      {"link loop",
       [](const fs::path& dir) {
         // The link points to itself, so resolving any path through it ends in ELOOP.
         fs::create_directory_symlink(dir / "loop", dir / "loop");
         return dir / "loop";
       }},
      {"a regular file on the way",
       [](const fs::path& dir) {
         // A path that continues below a regular file fails with ENOTDIR rather than ENOENT.
         std::ofstream(dir / "plain") << "kept";
         return dir / "plain";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps the entry count below at one and gives each case its own
    // path in the shared log.
    TempDir dir;
    const fs::path data_home = c.data_home(dir.path());
    // Overrides the fixture's unset variable until the end of this round of the loop.
    ScopedEnv data("XDG_DATA_HOME", data_home.string());
    EXPECT_EQ(load_settings(), default_settings());
    EXPECT_TRUE(log_has(log_text(), unreadable_line(data_home / "tovalmie" / "settings.json")));
    // Only one half can hold in a given case: the link is still a link, or the plain file still
    // has its text.
    EXPECT_TRUE(fs::is_symlink(dir / "loop") || read_file(dir / "plain").value_or("") == "kept");
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir.path())) entries.push_back(e.path());
    // The single entry is the link or the plain file made by the case. A second one would be a
    // folder or a temporary file left by an attempted save.
    EXPECT_EQ(entries.size(), 1u) << "nothing was created beside it";
  }
}

TEST_F(SettingsLoad, FailedSaveIsLoggedAndTheDefaultsUsed) {
  // Nothing can be created under /proc, not even by root. The settings file counts as missing
  // there, so the load goes on to save the defaults and fails while making the folder.
  ScopedEnv data("XDG_DATA_HOME", "/proc/tovalmie-settings-load-test");
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_TRUE(log_has(log_text(),
                      "[ERROR][tovalmie::settings] Could not create the settings folder: No such file or directory "
                      "(os error 2)\n"))
      << log_text();
}

// A file that fails the strict reading but is JSON: completed from the defaults,
// normalised and always written back, without the prompt and shortcut updates.
TEST_F(SettingsLoad, IncompleteFileIsCompletedAndRewritten) {
  // Same text as the first entry of old_prompts(). A strictly readable file would have it
  // replaced; here it must survive.
  const std::string old_summary =
      "Summarize this meeting in the transcript's language. Return only 3-5 short Markdown bullets covering the purpose, "
      "key points, decisions, and unresolved issues. Omit empty categories and repeated details. Use only stated facts; "
      "do not add names, owners, or deadlines.";
  struct Case {
    const char* name;
    std::string text;
    std::function<void(Settings&)> expected_change;  // applied to the defaults
  };
  // The first case also loses its "unknown" key, as the file is rewritten from the record. In the
  // third, the engine, the model and the speaker detection switch are all put back by normalising,
  // so nothing differs from the defaults.
  const Case cases[] = {
      {"model missing", R"({"theme":"dark","model_unload_timeout":5,"unknown":[1]})",
       [](Settings& s) {
         s.theme = "dark";
         s.model_unload_timeout = 5;
       }},
      {"key given twice: the last wins", R"({"theme":"dark","theme":"light"})",
       [](Settings& s) { s.theme = "light"; }},
      {"normalised on the way", R"({"engine_type":"moonshine","model":"large","speaker_detection_enabled":true})",
       [](Settings&) {}},
      {"old texts stay on this road",
       R"({"meeting_summary_prompt":")" + old_summary + R"(","record_shortcut":"CmdOrCtrl+Shift+R"})",
       [&](Settings& s) {
         s.meeting_summary_prompt = old_summary;
         s.record_shortcut = "CmdOrCtrl+Shift+R";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    Settings expected = default_settings();
    c.expected_change(expected);
    EXPECT_EQ(load_settings(), expected);
    // Comparing with the full text of the record shows that the missing keys were added and
    // unknown ones dropped.
    EXPECT_EQ(file_text(), settings_file_text(expected));
  }
  // Covers the log of all the cases together: completing a file is not an error.
  EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();
  // A completed file loaded: it is logged as completed, and no copy is kept as unreadable.
  EXPECT_TRUE(log_has(log_text(), "[INFO][tovalmie::settings] Completed the settings at " + file().string() +
                                      " from the defaults: keys were missing\n"))
      << log_text();
  EXPECT_EQ(log_text().find("could not be read"), std::string::npos) << log_text();
  // Any other name in the folder would be a kept copy or a leftover temporary file.
  for (const auto& entry : fs::directory_iterator(file().parent_path()))
    EXPECT_EQ(entry.path().filename(), "settings.json") << entry.path();
}

// JSON that is not an object is no earlier version's file: like any file that does not
// load it is left as it is, and the defaults are used.
TEST_F(SettingsLoad, JsonThatIsNotAnObjectIsLeftAsItIs) {
  // The last text has the array form with the model and the engine in field order, but two values
  // are too few for the strict reader, and completion is for objects only.
  for (const std::string text : {"[1]", "null", "5", "\"x\"", "[]", R"(["parakeet-tdt-0.6b-v3","parakeet"])"}) {
    SCOPED_TRACE(text);
    write(text);
    const std::string log_before = log_text();
    EXPECT_EQ(load_settings(), default_settings());
    EXPECT_EQ(file_text(), text);
    EXPECT_TRUE(log_text().substr(log_before.size()).ends_with(unreadable_line(file()))) << log_text();
  }
  // Has to come before the empty object below, which is completed and so may log this very
  // message.
  EXPECT_EQ(log_text().find("keys were missing"), std::string::npos) << log_text();
  // An empty object is one without keys: completed, nothing to keep.
  write("{}");
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_EQ(file_text(), settings_file_text(default_settings()));
}

// Default prompts of earlier versions, each replaced by today's default when the file
// reads strictly; written out here on their own.
struct OldPrompt {
  const char* name;
  // Points at the prompt field the text belongs to, so one loop can store and check both kinds.
  std::string Settings::* field;
  std::string text;
};

// Builds the old texts in a fixed order that the table of lengths in the next test follows. The
// variants with line feeds are derived from the one-line texts, so the two cannot drift apart.
std::vector<OldPrompt> old_prompts() {
  const std::string summary =
      "Summarize this meeting in the transcript's language. Return only 3-5 short Markdown bullets "
      "covering the purpose, key points, decisions, and unresolved issues. Omit empty categories and "
      "repeated details. Use only stated facts; do not add names, owners, or deadlines.";
  const std::string actions =
      "Extract only explicit tasks or commitments from this meeting. Return only a Markdown checklist "
      "in the transcript's language, one short line per task: - [ ] Task \xe2\x80\x94 Owner \xe2\x80\x94 Due date. "
      "Use 'Unassigned' or 'No date' when missing. If there are no tasks, return: No action items. Do "
      "not include suggestions, discussion, headings, or extra commentary.";
  // Turns the one character after the first occurrence of each marker into a line feed, so the
  // length stays the same. Each marker must occur in the text: a failed find would wrap round to a
  // small index and change the wrong character without notice.
  auto with_line_feeds = [](std::string text, std::initializer_list<const char*> afters) {
    for (const char* after : afters) text.replace(text.find(after) + std::strlen(after), 1, "\n");
    return text;
  };
  return {
      {"summary, one line", &Settings::meeting_summary_prompt, summary},
      {"summary, three lines", &Settings::meeting_summary_prompt,
       with_line_feeds(summary, {"language.", "issues."})},
      {"summary, with a list", &Settings::meeting_summary_prompt,
       "You will receive a meeting transcript. Create a concise, factual summary that helps someone "
       "understand the meeting without reading the full transcript.\n\nInclude:\n- A short overview of what "
       "the meeting was about\n- The key topics discussed\n- Decisions that were actually made\n- Important "
       "unresolved questions or follow-ups\n\nDo not invent facts, decisions, names, owners, or deadlines. "
       "Clearly say when something was not specified."},
      {"action items, one line", &Settings::meeting_action_items_prompt, actions},
      {"action items, four lines", &Settings::meeting_action_items_prompt,
       with_line_feeds(actions, {"meeting.", "Due date.", "No action items."})},
      {"action items, with a list", &Settings::meeting_action_items_prompt,
       "You will receive a meeting transcript. Extract only concrete action items and commitments.\n\nFor "
       "every action item, provide:\n- Task\n- Owner\n- Due date\n- Relevant context\n\nReturn a clean "
       "Markdown checklist. If the owner or due date was not stated, write \xe2\x80\x98Not specified\xe2\x80\x99. "
       "Do not turn suggestions or general discussion into tasks, and do not invent details."},
  };
}

TEST_F(SettingsLoad, OldDefaultPromptsAreReplacedAndSaved) {
  // Lengths in bytes, not characters, in the order of old_prompts(). A prompt added there needs an
  // entry here, or the loop reads past the end.
  const std::size_t lengths[] = {266, 266, 428, 347, 347, 357};
  const auto prompts = old_prompts();
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    const OldPrompt& old = prompts[i];
    SCOPED_TRACE(old.name);
    // Guards the long literals: a slip that changes the length is reported here rather than as a
    // prompt that was not replaced.
    ASSERT_EQ(old.text.size(), lengths[i]);
    Settings stored = default_settings();
    // A value off its default shows that replacing a prompt leaves the rest of the record alone.
    stored.theme = "dark";
    stored.*old.field = old.text;
    // settings_file_text writes all the keys, so this file passes the strict reading and takes the
    // road on which old prompts are replaced.
    write(settings_file_text(stored));

    Settings expected = stored;
    // The pointer to member picks today's text of the same kind; the other prompt keeps its
    // default.
    expected.*old.field = old.field == &Settings::meeting_summary_prompt ? note_prompts().summary
                                                                         : note_prompts().action_items;
    EXPECT_EQ(load_settings(), expected);
    EXPECT_EQ(file_text(), settings_file_text(expected));
  }
}

TEST_F(SettingsLoad, EditedPromptsAndOtherChangesOnTheStrictRoad) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> stored;    // applied to the defaults, then written
    std::function<void(Settings&)> expected;  // applied to the defaults
  };
  // Where `expected` does nothing, the load must bring the changed fields back to the defaults:
  // the old shortcuts become today's, and the unknown model becomes the default one.
  const Case cases[] = {
      {"old shortcuts moved",
       [](Settings& s) {
         s.record_shortcut = "CmdOrCtrl+Shift+R";
         s.highlight_shortcut = "CmdOrCtrl+Shift+H";
       },
       [](Settings&) {}},
      {"record shortcut alone", [](Settings& s) { s.record_shortcut = "CmdOrCtrl+Shift+R"; }, [](Settings&) {}},
      {"normalised model", [](Settings& s) { s.model = "large"; }, [](Settings&) {}},
      {"an old text with one more blank is the user's own",
       [](Settings& s) {
         // Old prompts are recognised only by an exact match, so one trailing blank is enough to
         // keep the text.
         s.meeting_summary_prompt = old_prompts()[0].text + " ";
         s.record_shortcut = "CmdOrCtrl+Shift+R";  // so that the file is saved
       },
       [](Settings& s) { s.meeting_summary_prompt = old_prompts()[0].text + " "; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings stored = default_settings();
    c.stored(stored);
    write(settings_file_text(stored));
    Settings expected = default_settings();
    c.expected(expected);
    EXPECT_EQ(load_settings(), expected);
    EXPECT_EQ(file_text(), settings_file_text(expected));
  }
}

TEST_F(SettingsLoad, CurrentFileIsNotRewritten) {
  // All of these values are valid as they stand, so the load finds nothing to replace or normalise
  // and has no reason to save.
  Settings stored = default_settings();
  stored.theme = "dark";
  stored.recording_directory = "/srv/meetings";
  stored.meeting_custom_prompts = {{"agenda", "Agenda", "List the topics"}};
  // A key this version does not know survives, since nothing is saved.
  std::string text = settings_file_text(stored);
  // Position 1 is just after the opening brace. The trailing comma joins the new key to the first
  // real one, so the text stays valid JSON.
  text.insert(1, "\n  \"future_key\": {\"a\": 1},");
  write(text);
  // A time far in the past, so that a rewrite during the test cannot end up with the same time
  // stamp.
  const timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), old_times, 0), 0);
  struct stat before{};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);

  EXPECT_EQ(load_settings(), stored);

  struct stat after{};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  // A save that replaces the file by renaming would change the inode, and one that writes in place
  // would change the time, so together they catch both.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(file_text(), text);
}

}  // namespace
}  // namespace tovalmie
