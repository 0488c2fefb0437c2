/*
 * Checks the log sink: the form of a line, which levels pass, the size limit, escaping, cutting,
 * failures and threads. A fixture gives each test a temporary folder, points the sink's standard
 * output and error at files there and supplies a clock that the test can move. A test typically
 * calls install, logs, and compares those files with exact lines. The sink is shared by the whole
 * process, so TearDown removes it before closing the descriptors. The last test goes through
 * install_logging instead, which creates its own folder and file.
 */
#include "util/log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::ScopedEnv;
using testing::TempDir;

// 2025-03-04T09:30:00Z.
const UtcTime kT0 = UtcTime{sys_days{2025y / March / 4} + 9h + 30min};

// A sink on a temporary folder, with standard output and standard error captured in
// files and the clock fixed at kT0 in UTC unless a test says otherwise.
class LogSink : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink writes to raw descriptors, so plain files can take the place of the terminal and be
    // read back by path while it is still installed.
    out_fd_ = ::open((tmp_ / "stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    err_fd_ = ::open((tmp_ / "stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd_, 0);
    ASSERT_GE(err_fd_, 0);
  }
  void TearDown() override {
    // Uninstalled first, while the descriptors it writes to and the fixture its clock reads from
    // still exist.
    uninstall_log_sink();
    ::close(out_fd_);
    ::close(err_fd_);
  }

  std::expected<void, std::string> install(std::uint64_t max_bytes = kMaxLogFileBytes, fs::path file = {}) {
    LogSinkConfig config;
    config.file = file.empty() ? log_file() : file;
    config.max_file_bytes = max_bytes;
    config.stdout_fd = out_fd_;
    config.stderr_fd = err_fd_;
    // Reads now_ at the time of the call, not a copy, so a test can move the clock after
    // installing.
    config.now = [this] { return now_; };
    return install_log_sink(std::move(config));
  }

  fs::path log_file() const { return tmp_ / "tovalmie.log"; }
  // A missing file yields a marker instead of an exception, so a failed comparison shows what
  // happened.
  std::string file_text() const { return read_file(log_file()).value_or("<missing>"); }
  std::string out_text() const { return read_file(tmp_ / "stdout").value(); }
  std::string err_text() const { return read_file(tmp_ / "stderr").value(); }
  // A missing file counts as 0 bytes, so the size checks do not tell it from an empty one.
  std::uint64_t file_size() const { return fs::exists(log_file()) ? fs::file_size(log_file()) : 0; }

  TempDir tmp_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  UtcTime now_ = kT0;
  // Makes local time equal UTC, so kT0 prints as 09:30 on a machine in any zone.
  ScopedEnv tz_{"TZ", "UTC"};
};

TEST_F(LogSink, EachLevelWritesOneLineToBothOutputs) {
  ASSERT_TRUE(install().has_value());
  const struct {
    LogLevel level;
    const char* line;
  } cases[] = {
      {LogLevel::Error, "[2025-03-04][09:30:00][ERROR][tovalmie::settings] Could not read settings at /x/settings.json\n"},
      {LogLevel::Warn, "[2025-03-04][09:30:00][WARN][tovalmie::settings] Could not read settings at /x/settings.json\n"},
      {LogLevel::Info, "[2025-03-04][09:30:00][INFO][tovalmie::settings] Could not read settings at /x/settings.json\n"},
      {LogLevel::Debug, ""},
      {LogLevel::Trace, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(log_level_name(c.level));
    // Both texts are taken before the call, so the empty line expected for Debug and Trace proves
    // that nothing was added.
    const std::string out_before = out_text();
    const std::string file_before = file_text();
    log_at(c.level, kLogSettings, "Could not read settings at {}", "/x/settings.json");
    EXPECT_EQ(out_text(), out_before + c.line);
    EXPECT_EQ(file_text(), file_before + c.line);
  }
  log_debug(kLogMain, "dropped {}", 1);
  log_trace(kLogMain, "dropped {}", 2);
  log_error(kLogMain, "kept {}", 3);
  log_warn(kLogMain, "kept {}", 4);
  log_info(kLogMain, "kept {}", 5);
  const std::string tail =
      "[2025-03-04][09:30:00][ERROR][tovalmie] kept 3\n"
      "[2025-03-04][09:30:00][WARN][tovalmie] kept 4\n"
      "[2025-03-04][09:30:00][INFO][tovalmie] kept 5\n";
  EXPECT_TRUE(file_text().ends_with(tail)) << file_text();
  EXPECT_EQ(file_text().find("dropped"), std::string::npos);
  EXPECT_EQ(err_text(), "");
}

TEST_F(LogSink, TimeStampsFollowTheLocalZoneAndDaylightSaving) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  ASSERT_TRUE(install().has_value());
  log_info(kLogMain, "winter");
  // 22:15:07 UTC is 00:15:07 on the next day at summer's UTC+2, so the date has to move along with
  // the hour. In March the offset is one hour.
  now_ = UtcTime{sys_days{2025y / July / 1} + 22h + 15min + 7s};
  log_info(kLogMain, "summer");
  EXPECT_EQ(file_text(),
            "[2025-03-04][10:30:00][INFO][tovalmie] winter\n"
            "[2025-07-02][00:15:07][INFO][tovalmie] summer\n");
}

TEST_F(LogSink, SizeRuleAtTheLimit) {
  const std::string line = "[2025-03-04][09:30:00][INFO][tovalmie] line\n";
  const std::uint64_t limit = kMaxLogFileBytes;
  // The limit matters at two moments: on install, a file that has already reached it is deleted,
  // and on logging, a file that the new line would push past it is started afresh. Ending exactly
  // on the limit is allowed.
  const struct {
    const char* name;
    std::int64_t start_size;         // -1: no file
    std::uint64_t after_install;     // size once installed
    std::string after_first_prefix;  // the file after one line: the earlier bytes kept...
    bool first_line_replaces;        // ...or only the new line
  } cases[] = {
      {"no file yet", -1, 0, "", true},
      {"1,999,999 bytes: kept, first line replaces it", 1'999'999, 1'999'999, "", true},
      {"exactly one line short of the limit: appended", static_cast<std::int64_t>(limit - line.size()),
       limit - line.size(), "keep", false},
      {"2,000,000 bytes: deleted at start", 2'000'000, 0, "", true},
      {"past the limit: deleted at start", 2'500'000, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own starting file and a new install, because the first size check
    // happens while the sink is being installed.
    fs::remove(log_file());
    if (c.start_size >= 0) {
      std::ofstream(log_file()) << std::string(static_cast<std::size_t>(c.start_size), 'k');
    }
    ASSERT_TRUE(install().has_value());
    EXPECT_EQ(file_size(), c.after_install);
    log_info(kLogMain, "line");
    if (c.first_line_replaces) {
      EXPECT_EQ(file_text(), line);
    } else {
      EXPECT_EQ(file_size(), limit);
      // The `k` right before the line shows that the old bytes are still there and the line was
      // appended to them.
      EXPECT_TRUE(file_text().ends_with("k" + line));
      // The file is full to the byte: the next line begins a new file.
      log_info(kLogMain, "line");
      EXPECT_EQ(file_text(), line);
    }
    uninstall_log_sink();
  }
}

TEST_F(LogSink, NewFilesArePrivateAndKeepOnlyTheNewest) {
  // Two lines fit into 100 bytes and a third does not, so the even-numbered lines start a new file
  // and the last pair, 8 and 9, remains.
  ASSERT_TRUE(install(100).has_value());
  for (int i = 0; i < 10; ++i) log_info(kLogMain, "line {}", i);  // 43 bytes each
  EXPECT_EQ(file_text(),
            "[2025-03-04][09:30:00][INFO][tovalmie] line 8\n"
            "[2025-03-04][09:30:00][INFO][tovalmie] line 9\n");
  struct stat st{};
  ASSERT_EQ(::stat(log_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Three entries mean that no older log was set aside under another name.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator{}), 3);  // + stdout, stderr

  // A line longer than the limit still goes into an empty file whole.
  const std::string long_message(150, 'z');
  log_info(kLogMain, "{}", long_message);
  EXPECT_EQ(file_text(), "[2025-03-04][09:30:00][INFO][tovalmie] " + long_message + "\n");
}

TEST_F(LogSink, FullDiskIsReportedOnStandardErrorAndTheCallerGoesOn) {
  // Opening /dev/full works but writing to it fails with ENOSPC, error 28, which imitates a full
  // disk without filling one.
  ASSERT_TRUE(install(kMaxLogFileBytes, "/dev/full").has_value());
  log_error(kLogMeeting, "first");
  log_warn(kLogMeeting, "second");
  EXPECT_EQ(err_text(),
            "Failed to write log: No space left on device (os error 28)\n"
            "Failed to write log: No space left on device (os error 28)\n");
  EXPECT_EQ(out_text(),
            "[2025-03-04][09:30:00][ERROR][tovalmie::meeting] first\n"
            "[2025-03-04][09:30:00][WARN][tovalmie::meeting] second\n");
  // The size rule deletes files, so this makes sure that the device itself was left in place.
  EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST_F(LogSink, ControlCharactersCannotForgeALine) {
  ASSERT_TRUE(install().has_value());
  const struct {
    const char* name;
    std::string title;
    std::string written;
  } cases[] = {
      {"line feed", "Plan\n[2025-01-01][00:00:00][ERROR][tovalmie] forged",
       "Plan\\n[2025-01-01][00:00:00][ERROR][tovalmie] forged"},
      {"carriage return", "a\rb", "a\\rb"},
      {"tab", "a\tb", "a\\tb"},
      {"escape sequence", "\x1b[31mred", "\\u{1b}[31mred"},
      {"nul", std::string("a\0b", 3), "a\\u{0}b"},
      {"delete", "a\x7f", "a\\u{7f}"},
      {"C1 next line", "a\u0085b", "a\\u{85}b"},
      {"other text stays", "Caf\u00e9 \u20ac \u2028 \\n", "Caf\u00e9 \u20ac \u2028 \\n"},
      {"ill-formed bytes stay", "a\xff\xc2", "a\xff\xc2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = file_text();
    log_info(kLogMeeting, "Renamed meeting to {}", c.title);
    EXPECT_EQ(file_text(), before + "[2025-03-04][09:30:00][INFO][tovalmie::meeting] Renamed meeting to " +
                               c.written + "\n");
  }
}

// Text from outside can be megabytes long (a page call that cannot be read names its
// whole command): one record keeps its start, whole characters only, and says how much
// it left out, also when what it keeps is escaped.
TEST_F(LogSink, ALongMessageIsCutAndSaysHowMuch) {
  ASSERT_TRUE(install().has_value());
  const auto repeat = [](std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  const std::size_t limit = kMaxLogMessageBytes;
  const struct {
    const char* name;
    // The two-byte case worked with an even limit of 10: `a` and ten characters make 21 bytes;
    // four characters fit after the `a`, 9 bytes in all, and 12 are left out, which is limit + 2.
    std::string message;
    // The limit counts bytes before escaping, so `limit` line feeds are all kept although they
    // fill twice as many bytes on the line.
    std::string written;  // what the line holds after its stamp
  } cases[] = {
      {"16 MiB", "Command " + repeat("x", 16 << 20),
       "Command " + repeat("x", limit - 8) + "\u2026 (" + std::to_string((16 << 20) + 8 - limit) + " more bytes)"},
      // "é" is two bytes: the limit falls inside one, which is left out whole.
      {"a character across the limit", "a" + repeat("\u00e9", limit),
       "a" + repeat("\u00e9", (limit - 1) / 2) + "\u2026 (" + std::to_string(limit + 2) + " more bytes)"},
      {"control characters", repeat("\n", limit + 10), repeat("\\n", limit) + "\u2026 (10 more bytes)"},
      {"at the limit", repeat("y", limit), repeat("y", limit)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = file_text();
    log_warn(kLogMain, "{}", c.message);
    EXPECT_EQ(file_text().substr(before.size()), "[2025-03-04][09:30:00][WARN][tovalmie] " + c.written + "\n");
  }
}

TEST_F(LogSink, LinesFromManyThreadsNeverInterleave) {
  ASSERT_TRUE(install().has_value());
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  {
    // jthread joins in its destructor, so at the end of the inner block the threads are finished
    // and the files complete.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) log_info(kLogAudio, "thread {} line {} {}", t, i, std::string(64, 'a' + t));
      });
  }
  // `\2{63}` wants the same letter 64 times in a row, so a piece of another thread's line inside
  // the run breaks the match. The letter must also belong to the thread number, a for 0 up to h
  // for 7.
  const std::regex shape(R"(\[2025-03-04\]\[09:30:00\]\[INFO\]\[tovalmie::audio\] thread (\d) line \d+ ([a-h])\2{63})");
  for (const std::string& text : {file_text(), out_text()}) {
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      ++count;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str())) << line;
    }
    // 2400 lines of about 130 bytes make some 310,000, well under the size limit, so the file is
    // not started afresh and the count can be exact.
    EXPECT_EQ(count, kThreads * kLines);
  }
}

TEST_F(LogSink, InstallLoggingCreatesAPrivateFolder) {
  const fs::path dir = tmp_ / "state" / "tovalmie";
  ASSERT_TRUE(install_logging(dir).has_value());
  log_info(kLogMain, "Tovalmie starting");
  // Neither folder level existed before, and the outer one has to be as private as the inner.
  for (const auto& [path, mode] : {std::pair{tmp_ / "state", 0700u}, {dir, 0700u}, {dir / "tovalmie.log", 0600u}}) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }
  // No clock is passed here, so the stamp holds the real time and just the end of the line is
  // compared.
  EXPECT_TRUE(read_file(dir / "tovalmie.log").value().ends_with("[INFO][tovalmie] Tovalmie starting\n"));

  // A regular file in the middle of the path cannot hold a folder, so the creation fails with
  // ENOTDIR, error 20.
  std::ofstream(tmp_ / "blocker") << "x";
  const auto failed = install_logging(tmp_ / "blocker" / "tovalmie");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Could not create the log folder " + (tmp_ / "blocker" / "tovalmie").string() +
                                ": Not a directory (os error 20)");

  fs::create_directory(tmp_ / "taken");
  // A folder under the log file's own name lets the folder step succeed and makes the opening
  // fail, which gives the other message.
  fs::create_directory(tmp_ / "taken" / "tovalmie.log");
  const auto unopenable = install_logging(tmp_ / "taken");
  ASSERT_FALSE(unopenable.has_value());
  EXPECT_EQ(unopenable.error(), "Could not open the log file " + (tmp_ / "taken" / "tovalmie.log").string() +
                                    ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace tovalmie
