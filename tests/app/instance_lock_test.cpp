// The one-instance lock: one holder per data folder, released with its holder.
#include "app/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

TEST(InstanceLockTest, OneHolderPerDataFolderUntilItIsDropped) {
  testing::TempDir tmp;
  const testing::ScopedEnv runtime("XDG_RUNTIME_DIR", (tmp / "runtime").string());
  const fs::path data = tmp / "share" / "tovalmie";

  auto first = acquire_instance_lock(data);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->path, instance_lock_path(tmp / "runtime" / "tovalmie", data));
  struct stat info {};
  ASSERT_EQ(::stat((tmp / "runtime" / "tovalmie").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(first->path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(data)) << "the lock makes nothing in the data folder";

  // A second open of the same file is a second holder, as another process would be.
  auto second = acquire_instance_lock(data);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().held_elsewhere);
  EXPECT_EQ(second.error().text, "Tovalmie is already running");

  // Another library is another lock; another spelling of the same one is the same lock.
  EXPECT_TRUE(acquire_instance_lock(tmp / "other"));
  EXPECT_FALSE(acquire_instance_lock(tmp / "share" / "." / "tovalmie"));

  // Dropping the holder frees the lock; the file stays for the next start.
  *first = InstanceLock{};
  EXPECT_TRUE(acquire_instance_lock(data));
}

// The lock does not depend on the data folder: one that cannot be made (a file where
// it should be) is still locked, once, so that start-up can go on and show why.
TEST(InstanceLockTest, ADataFolderThatCannotBeMadeIsStillLocked) {
  testing::TempDir tmp;
  const testing::ScopedEnv runtime("XDG_RUNTIME_DIR", (tmp / "runtime").string());
  ASSERT_TRUE(write_file(tmp / "file", "not a folder"));
  auto lock = acquire_instance_lock(tmp / "file" / "tovalmie");
  ASSERT_TRUE(lock) << lock.error().text;
  EXPECT_TRUE(acquire_instance_lock(tmp / "file" / "tovalmie").error().held_elsewhere);
}

}  // namespace
}  // namespace tovalmie
