// The one-instance lock: one holder per data folder, released with its holder.
#include "app/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

TEST(InstanceLockTest, OneHolderPerDataFolderUntilItIsDropped) {
  testing::TempDir tmp;
  const fs::path data = tmp / "share" / "tovalmie";  // not there yet: the lock makes it

  auto first = acquire_instance_lock(data);
  ASSERT_TRUE(first) << first.error().text;
  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(first->path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A second open of the same file is a second holder, as another process would be.
  auto second = acquire_instance_lock(data);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().held_elsewhere);
  EXPECT_EQ(second.error().text, "Tovalmie is already running");

  // Another library is another lock.
  EXPECT_TRUE(acquire_instance_lock(tmp / "other"));

  // Dropping the holder frees the lock; the file stays for the next start.
  *first = InstanceLock{};
  EXPECT_TRUE(acquire_instance_lock(data));
}

TEST(InstanceLockTest, AFolderThatCannotBeMadeIsAFailureNotARunningInstance) {
  testing::TempDir tmp;
  ASSERT_TRUE(std::fopen((tmp / "file").c_str(), "w"));
  auto lock = acquire_instance_lock(tmp / "file" / "tovalmie");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().held_elsewhere);
  EXPECT_TRUE(lock.error().text.starts_with("Could not take the instance lock in ")) << lock.error().text;
}

}  // namespace
}  // namespace tovalmie
