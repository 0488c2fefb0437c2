#include "util/fs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <functional>

#include "support/file_limits.h"
#include "support/temp_dir.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, ReplacesTheFileWholeWithOwnerOnlyMode) {
  TempDir tmp;
  const fs::path target = tmp / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "first").has_value());
  EXPECT_EQ(read_file(target).value(), "first");

  std::ofstream(target) << "a much longer earlier content";
  fs::permissions(target, fs::perms(0644));
  const std::string binary("new\0content\n", 12);
  ASSERT_TRUE(write_file_atomic(target, binary).has_value());
  EXPECT_EQ(read_file(target).value(), binary);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicWrite, FailureLeavesTheOldStateAndNoTemporaryFile) {
  // Failures that root cannot bypass: a folder where the file should be, a missing
  // folder, and a file-size limit that stops the write half-way.
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> setup;  // returns the target
    AtomicWriteStep step;
    const char* error;
    bool names_temporary_path;
  };
  const Case cases[] = {
      {"target is a folder",
       [](const fs::path& dir) {
         fs::create_directory(dir / "settings.json");
         std::ofstream(dir / "settings.json" / "inside") << "kept";
         return dir / "settings.json";
       },
       AtomicWriteStep::Rename, "Is a directory (os error 21)", false},
      {"folder missing", [](const fs::path& dir) { return dir / "missing" / "settings.json"; },
       AtomicWriteStep::Create, "No such file or directory (os error 2) at path \"", true},
      {"file size limit reached while writing",
       [](const fs::path& dir) {
         std::ofstream(dir / "settings.json") << "old";
         std::signal(SIGXFSZ, SIG_IGN);
         rlimit limit{};
         ::getrlimit(RLIMIT_FSIZE, &limit);
         limit.rlim_cur = 10;
         ::setrlimit(RLIMIT_FSIZE, &limit);
         return dir / "settings.json";
       },
       AtomicWriteStep::Write, "File too large (os error 27) at path \"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path target = c.setup(tmp.path());
    const auto before = entries(tmp.path());
    const std::string old = fs::is_regular_file(target) ? read_file(target).value() : "";

    const auto result = write_file_atomic(target, std::string(100, 'x'));

    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &limit);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().step, c.step);
    EXPECT_EQ(result.error().message.rfind(c.error, 0), 0u) << result.error().message;
    // The temporary file it names has a name only these writes give a file.
    const std::string& message = result.error().message;
    const std::size_t named = message.find("at path \"");
    EXPECT_EQ(named != std::string::npos, c.names_temporary_path) << message;
    if (named != std::string::npos) {
      const std::string temp = message.substr(named + 9, message.size() - named - 10);
      EXPECT_TRUE(is_atomic_write_temp_name(fs::path(temp).filename().string())) << temp;
      EXPECT_EQ(fs::path(temp).parent_path(), target.parent_path());
    }
    EXPECT_EQ(entries(tmp.path()), before);
    if (fs::is_regular_file(target)) {
      EXPECT_EQ(read_file(target).value(), old);
    }
    if (fs::is_directory(target)) {
      EXPECT_EQ(read_file(target / "inside").value(), "kept");
    }
  }
}

// What a killed atomic write leaves goes, and only that: the names these writes give
// their temporary files, as regular files written before the time given. The name many
// programs give their own temporary files is never taken for one of ours.
TEST(AtomicWrite, LeftoversGoAndOtherFilesStay) {
  TempDir tmp;
  const auto before = file_stamp_now() - std::chrono::hours(1);
  const auto plant = [&](const std::string& name, bool written_earlier) {
    std::ofstream(tmp / name) << "partial";
    if (written_earlier) fs::last_write_time(tmp / name, fs::file_time_type::clock::now() - std::chrono::hours(2));
  };
  plant(".tovalmie-AbC123.tmp", true);
  plant(".tovalmie-AbC124.tmp", false);   // a save at work meanwhile
  plant(".tmpAbC123", true);              // another program's
  plant(".tovalmie-AbC1234.tmp", true);   // seven characters
  plant(".tovalmie-Ab-123.tmp", true);    // not a letter or digit
  plant(".tovalmie-AbC123.tmp.bak", true);
  plant("tovalmie-AbC123.tmp", true);
  fs::create_directory(tmp / ".tovalmie-Dir123.tmp");
  plant("elsewhere", true);
  fs::create_symlink(tmp / "elsewhere", tmp / ".tovalmie-LnK456.tmp");

  EXPECT_EQ(remove_atomic_write_leftovers(tmp.path(), before), 1u);
  EXPECT_EQ(entries(tmp.path()),
            (std::vector<std::string>{".tmpAbC123", ".tovalmie-Ab-123.tmp", ".tovalmie-AbC123.tmp.bak",
                                      ".tovalmie-AbC1234.tmp", ".tovalmie-AbC124.tmp", ".tovalmie-Dir123.tmp",
                                      ".tovalmie-LnK456.tmp", "elsewhere", "tovalmie-AbC123.tmp"}));
}

TEST(AtomicWrite, RelativeTargetIsTakenAgainstTheCurrentFolder) {
  TempDir tmp;
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  const auto result = write_file_atomic("relative.txt", "text");
  fs::current_path(before);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(read_file(tmp / "relative.txt").value(), "text");
}

// Exports are documents to share: a replaced file keeps its mode, a new one gets the
// user's usual mode, a link at the target leads to the file that is replaced, and
// nothing but the target ever shows in the folder, also while the file is written.
TEST(ExportWrite, KeepsTheModeFollowsLinksAndLeavesNothingElse) {
  TempDir tmp;
  const mode_t saved_umask = ::umask(022);
  const fs::path fresh = tmp / "new.md";
  ASSERT_TRUE(write_export_file(fresh, "fresh"));
  EXPECT_EQ(mode_of(fresh), 0644u);
  ::umask(077);
  ASSERT_TRUE(write_export_file(tmp / "private.md", "private"));
  EXPECT_EQ(mode_of(tmp / "private.md"), 0600u);
  ::umask(saved_umask);

  // The replaced file's mode, whatever the umask would give.
  fs::permissions(fresh, fs::perms(0640));
  ASSERT_TRUE(write_export_file(fresh, "second"));
  EXPECT_EQ(read_file(fresh).value(), "second");
  EXPECT_EQ(mode_of(fresh), 0640u);

  // A link (relative, and a chain of two) is followed; the links stay links.
  fs::create_directories(tmp / "shared");
  ASSERT_TRUE(write_file(tmp / "shared" / "notes.md", "old"));
  fs::permissions(tmp / "shared" / "notes.md", fs::perms(0664));
  fs::create_symlink("shared/notes.md", tmp / "link.md");
  fs::create_symlink(tmp / "link.md", tmp / "link-to-link.md");
  ASSERT_TRUE(write_export_file(tmp / "link-to-link.md", "through the links"));
  EXPECT_TRUE(fs::is_symlink(tmp / "link.md"));
  EXPECT_TRUE(fs::is_symlink(tmp / "link-to-link.md"));
  EXPECT_EQ(read_file(tmp / "shared" / "notes.md").value(), "through the links");
  EXPECT_EQ(mode_of(tmp / "shared" / "notes.md"), 0664u);
  // A link to a file not there yet makes that file.
  fs::create_symlink("shared/later.md", tmp / "dangling.md");
  ASSERT_TRUE(copy_export_file(fresh, tmp / "dangling.md"));
  EXPECT_EQ(read_file(tmp / "shared" / "later.md").value(), "second");
  EXPECT_EQ(follow_final_links(tmp / "dangling.md"), tmp / "shared" / "later.md");

  EXPECT_EQ(entries(tmp.path()),
            (std::vector<std::string>{"dangling.md", "link-to-link.md", "link.md", "new.md", "private.md", "shared"}));
  EXPECT_EQ(entries(tmp / "shared"), (std::vector<std::string>{"later.md", "notes.md"}));
}

// A write that fails half way leaves the old file and nothing else (kills are tried on
// the real program, in tests/app/serve_test.cpp).
TEST(ExportWrite, AFailureLeavesTheOldFileAndNothingElse) {
  TempDir tmp;
  const fs::path target = tmp / "meeting.txt";
  ASSERT_TRUE(write_file(target, "previous"));
  const auto written = [&] {
    testing::FileSizeLimit limit(1024);
    return write_export_file(target, std::string(4096, 'x'));
  }();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, AtomicWriteStep::Write);
  EXPECT_EQ(written.error().os_error, "File too large (os error 27)");
  EXPECT_EQ(read_file(target).value(), "previous");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"meeting.txt"});
}

TEST(WholeFile, WriteCreatesPrivateFileAndTruncates) {
  TempDir tmp;
  const fs::path path = tmp / "transcript.txt";
  ASSERT_TRUE(write_file(path, "a longer first text").has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_TRUE(write_file(path, "short").has_value());
  EXPECT_EQ(read_file(path).value(), "short");

  // An existing file keeps its mode.
  fs::permissions(path, fs::perms(0644));
  ASSERT_TRUE(write_file(path, "again").has_value());
  EXPECT_EQ(mode_of(path), 0644u);
}

TEST(WholeFile, FailuresAreOsErrorTexts) {
  TempDir tmp;
  fs::create_directory(tmp / "folder");
  const struct {
    const char* name;
    std::function<std::string()> run;
    const char* error;
  } cases[] = {
      {"read missing file", [&] { return read_file(tmp / "missing").error(); },
       "No such file or directory (os error 2)"},
      {"read a folder", [&] { return read_file(tmp / "folder").error(); }, "Is a directory (os error 21)"},
      {"write into a missing folder", [&] { return write_file(tmp / "missing" / "x", "y").error(); },
       "No such file or directory (os error 2)"},
      {"write over a folder", [&] { return write_file(tmp / "folder", "y").error(); },
       "Is a directory (os error 21)"},
      {"write to a full disk", [&] { return write_file("/dev/full", "y").error(); },
       "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.error);
  }
}

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
  TempDir tmp;
  const int raw = ::open((tmp / "f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_EQ(first.fd, -1);
    EXPECT_EQ(second.fd, raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC) << "still open after the moves";
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed when the owner went";
  UniqueFd empty;
  EXPECT_EQ(empty.close_now(), 0);
}

}  // namespace
}  // namespace tovalmie
