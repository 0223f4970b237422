/*
 * Takes locks on files in a temporary folder, from a child process, from a second descriptor and
 * from a second thread, and checks who is refused, who waits and what becomes of the file. The
 * non-blocking form must report a held lock as its own kind of error, apart from a file that
 * cannot be opened. The blocking form waits for a holder, yet still fails when the file cannot be
 * opened.
 */
#include "platform/file_lock.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/file_modes.h"
#include "tests/support/temp_dir.h"

namespace qx::platform {
namespace {

using Kind = FileLockError::Kind;

// Gives 0 when the file cannot be examined.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Follows links, and gives 0 on failure, which matches none of the modes expected below.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(FileLock, AnotherProcessIsRefusedUntilTheHolderIsKilled) {
  testing::TempDir dir;
  const auto path = dir / "lock";
  const pid_t child = testing::hold_in_child([&] { return try_lock_file(path); });
  ASSERT_GT(child, 0);
  // Kept to show that the next holder locks the same file: with a new file under the old name, two
  // processes could each hold a lock at once.
  const ino_t inode = inode_of(path);

  auto refused = try_lock_file(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::kHeld);
  EXPECT_EQ(refused.error().code, EWOULDBLOCK);

  testing::kill_child(child);
  auto taken = try_lock_file(path);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(inode_of(path), inode);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

// Locks that belong to a process, such as classic fcntl record locks, would let the second call
// through.
TEST(FileLock, TwoDescriptorsInOneProcessExcludeEachOther) {
  testing::TempDir dir;
  const auto path = dir / "lock";
  {
    auto first = try_lock_file(path);
    ASSERT_TRUE(first);
    auto second = try_lock_file(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, Kind::kHeld);
  }
  EXPECT_TRUE(try_lock_file(path));
}

TEST(FileLock, BlockingFormWaitsForTheHolder) {
  testing::TempDir dir;
  const auto path = dir / "lock";
  const pid_t child = testing::hold_in_child([&] { return try_lock_file(path); });
  ASSERT_GT(child, 0);
  auto waiter = std::async(std::launch::async, [&] { return lock_file(path).has_value(); });
  // Still waiting after 200 ms; a call that gave up or got the lock would be ready by now.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  testing::kill_child(child);
  EXPECT_TRUE(waiter.get());
}

TEST(FileLock, NeverFollowsNorAltersTheFile) {
  testing::TempDir dir;
  const auto target = dir / "target";
  std::ofstream(target) << "content";
  std::filesystem::create_symlink(target, dir / "link");
  auto through_link = try_lock_file(dir / "link");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind, Kind::kOpen);
  // ELOOP is what open(2) gives for a link in the last place under O_NOFOLLOW.
  EXPECT_EQ(through_link.error().code, ELOOP);

  // An existing file keeps its content and permissions: the lock never truncates or writes.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(try_lock_file(target));
  EXPECT_EQ(std::filesystem::file_size(target), 7u);
  EXPECT_EQ(mode_of(target), 0644u);
  // A lock file it makes is its owner's alone, whatever the mask lets through.
  {
    // This mask would leave 0644 of a file asked for with 0666, so 0600 must come from the lock's
    // own request.
    testing::ScopedUmask mask(022);
    ASSERT_TRUE(try_lock_file(dir / "made"));
  }
  EXPECT_EQ(mode_of(dir / "made"), 0600u);

  auto missing_folder = lock_file(dir / "no" / "lock");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().kind, Kind::kOpen);
  EXPECT_EQ(missing_folder.error().code, ENOENT);
}

}  // namespace
}  // namespace qx::platform
