// The one-instance lock: one holder per library, released with its holder.
#include "app/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST(InstanceLockTest, OneHolderPerLibraryUntilItIsDropped) {
  testing::TempDir tmp;
  const fs::path data = tmp / "share" / "tovalmie";
  const std::vector<fs::path> fallbacks = {tmp / "runtime" / "tovalmie"};

  auto first = acquire_instance_lock(data, fallbacks);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->path, data / "instance.lock");
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(first->path), 0600u);
  EXPECT_FALSE(fs::exists(tmp / "runtime")) << "a usable data folder holds the lock itself";

  // A second open of the same file is a second holder, as another process would be.
  auto second = acquire_instance_lock(data, fallbacks);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Tovalmie is already running");

  // Another library is another lock; another spelling of the same one is the same lock.
  EXPECT_TRUE(acquire_instance_lock(tmp / "other", fallbacks));
  EXPECT_FALSE(acquire_instance_lock(tmp / "share" / "." / "tovalmie", fallbacks));

  // Dropping the holder frees the lock; the file stays for the next start.
  *first = InstanceLock{};
  EXPECT_TRUE(acquire_instance_lock(data, fallbacks));
}

// Programs started by su, sudo, ssh or cron see other runtime folders, or none: they
// still meet at the library's own lock.
TEST(InstanceLockTest, ProgramsWithOtherRuntimeFoldersMeetAtTheLibrary) {
  testing::TempDir tmp;
  const fs::path data = tmp / "share" / "tovalmie";
  const auto acquire_with_runtime = [&](const std::optional<std::string>& runtime) {
    const testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    return acquire_instance_lock(data);
  };
  auto first = acquire_with_runtime((tmp / "run-a").string());
  ASSERT_TRUE(first) << first.error();
  for (const auto& other : {std::optional<std::string>((tmp / "run-b").string()), std::optional<std::string>()}) {
    SCOPED_TRACE(other.value_or("no runtime folder"));
    auto second = acquire_with_runtime(other);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Tovalmie is already running");
  }
}

// A data folder that cannot hold the lock (a file where it should be): the lock goes to
// the first fallback that is the user's own folder, still once per library, and nothing
// is made in the data folder's place.
TEST(InstanceLockTest, ADataFolderThatCannotHoldTheLockIsLockedInAFallback) {
  testing::TempDir tmp;
  ASSERT_TRUE(write_file(tmp / "file", "not a folder"));
  const fs::path data = tmp / "file" / "tovalmie";
  const std::vector<fs::path> fallbacks = {tmp / "runtime" / "tovalmie", tmp / "tmp-fallback"};
  auto lock = acquire_instance_lock(data, fallbacks);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(lock->path, instance_lock_path(fallbacks[0], data));
  EXPECT_EQ(mode_of(fallbacks[0]), 0700u);
  EXPECT_EQ(acquire_instance_lock(data, fallbacks).error(), "Tovalmie is already running");
  EXPECT_EQ(read_file(tmp / "file"), "not a folder");
}

// A data folder that holds the library but not the lock file (something else at its name,
// as a crafted folder or link; likewise a file of another user, a full disk before the
// first start, a read-only mount): programs with other runtime folders open that library
// all the same, so they must still meet, and what stands at the name is left alone.
TEST(InstanceLockTest, ALockFileThatCannotBeOpenedStillKeepsOneProgramPerLibrary) {
  testing::TempDir tmp;
  ASSERT_TRUE(write_file(tmp / "elsewhere.txt", "someone's file"));
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a link", [&](const fs::path& at) { fs::create_symlink(tmp / "elsewhere.txt", at); }},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = tmp / c.name / "tovalmie";
    fs::create_directories(data);
    c.make(data / "instance.lock");
    auto first = acquire_instance_lock(data, {tmp / c.name / "run-a"});
    ASSERT_TRUE(first) << first.error();
    auto second = acquire_instance_lock(data, {tmp / c.name / "run-b"});
    ASSERT_FALSE(second) << "two programs on one library";
    EXPECT_EQ(second.error(), "Tovalmie is already running");
    // Another spelling of the folder is the same library.
    EXPECT_FALSE(acquire_instance_lock(tmp / c.name / "." / "tovalmie", {tmp / c.name / "run-c"}));
    *first = InstanceLock{};
    EXPECT_TRUE(acquire_instance_lock(data, {tmp / c.name / "run-b"}));
  }
  EXPECT_EQ(read_file(tmp / "elsewhere.txt"), "someone's file");
  EXPECT_TRUE(fs::is_symlink(tmp / "a link" / "tovalmie" / "instance.lock"));
  EXPECT_TRUE(fs::is_directory(tmp / "a folder" / "tovalmie" / "instance.lock"));

  // One program that could open the file (another user's, or made once the disk had room)
  // and one that cannot still meet.
  const fs::path data = tmp / "mixed" / "tovalmie";
  auto with_file = acquire_instance_lock(data, {tmp / "mixed" / "run-a"});
  ASSERT_TRUE(with_file) << with_file.error();
  EXPECT_EQ(with_file->path, data / "instance.lock");
  fs::rename(data / "instance.lock", tmp / "mixed" / "moved.lock");
  fs::create_directory(data / "instance.lock");
  EXPECT_FALSE(acquire_instance_lock(data, {tmp / "mixed" / "run-b"})) << "two programs on one library";
}

// A fallback that is not the user's own (another user made the /tmp name first) is
// passed over, and with none left the program still starts, without a lock.
TEST(InstanceLockTest, AFallbackAnotherUserMadeNeverStopsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  testing::TempDir tmp;
  ASSERT_TRUE(write_file(tmp / "file", "not a folder"));
  const fs::path data = tmp / "file" / "tovalmie";
  const fs::path foreign = tmp / "taken";
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  ::chmod(foreign.c_str(), 0700);

  auto lock = acquire_instance_lock(data, {foreign});
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_LT(lock->fd.fd, 0);
  EXPECT_TRUE(lock->path.empty());
  EXPECT_TRUE(fs::is_empty(foreign)) << "nothing is made in another user's folder";

  auto next = acquire_instance_lock(data, {foreign, tmp / "own"});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->path, instance_lock_path(tmp / "own", data));
}

}  // namespace
}  // namespace tovalmie
