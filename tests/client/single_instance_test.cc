/*
 * Checks the lock that lets one holder at a time use a name. SingleInstance::create turns the name
 * into a file name, makes the lock folder below the data root and locks the file there, and the
 * lock lasts as long as the returned object or its process. The file itself stays behind after
 * release and is taken again by the next holder. The tests use temporary roots, set up before the
 * first lock, and cover a holder in another process, the mapping of names, and the failures with
 * their texts.
 */
#include "client/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/log.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"

namespace qx::client {
namespace {

using Kind = SingleInstanceError::Kind;

// Gives 0 when the file cannot be examined, so a file that has vanished does not match the inode
// noted earlier.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(SingleInstance, SecondProcessIsRefusedAndTheLockIsFreeOnceTheHolderIsKilled) {
  testing::TempRoots roots;
  const auto path = roots.data() / "quorvix" / "client_locks" / "qx-sync-at-127.0.0.1-on-5600";
  // The holder is a separate process, so the refusal below is shown to work across processes and
  // not just between two objects in this one.
  const pid_t holder =
      testing::hold_in_child([] { return SingleInstance::create("qx-sync-at-127.0.0.1-on-5600"); });
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(std::filesystem::exists(path));
  // The inode is kept to show later that the same file is locked again. If it were deleted and
  // made anew, one process could hold the old file and another the new one, both believing they
  // were alone.
  const ino_t inode = inode_of(path);

  {
    // The capture covers just the refused attempt, so the two lists hold exactly one error and one
    // debug line.
    log::Capture capture;
    auto refused = SingleInstance::create("qx-sync-at-127.0.0.1-on-5600");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::kAlreadyRunning);
    EXPECT_EQ(refused.error().text(), "Another instance is already running");
    EXPECT_EQ(refused.error().debug(), "AlreadyRunning");
    EXPECT_EQ(capture.messages("qx_client::single_instance", log::Level::kError),
              std::vector<std::string>{"Another instance is already running"});
    EXPECT_EQ(capture.messages("qx_client::single_instance", log::Level::kDebug),
              std::vector<std::string>{"SingleInstance lockfile: " + path.string()});
  }

  // The child does not release the lock itself. It has to come free with the end of the process,
  // leaving no stale lock behind.
  testing::kill_child(holder);
  {
    auto taken = SingleInstance::create("qx-sync-at-127.0.0.1-on-5600");
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ(taken->path(), path);
    EXPECT_EQ(inode_of(path), inode);
  }
  // Released, the file stays where it was, empty.
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_TRUE(SingleInstance::create("qx-sync-at-127.0.0.1-on-5600"));
}

TEST(SingleInstance, DifferentNamesDoNotExcludeEachOther) {
  testing::TempRoots roots;
  auto a = SingleInstance::create("qx-sync-at-127.0.0.1-on-5600");
  auto b = SingleInstance::create("qx-sync-at-127.0.0.1-on-5601");
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

// "/" and control characters are replaced one for one by "_", so "../../x" becomes the single name
// ".._.._x" and cannot lead out of the folder. Brackets, colons, capitals and UTF-8 bytes stay.
// The row with control characters gives its length of 7, because otherwise the string would end
// before its NUL.
TEST(SingleInstance, NamesAreOneFileOfTheLockFolder) {
  const struct {
    std::string name;
    std::string file;
  } cases[] = {
      {"qx-sync-at-127.0.0.1-on-5600", "qx-sync-at-127.0.0.1-on-5600"},
      {"qx-sync-at-[::1]-on-5600", "qx-sync-at-[::1]-on-5600"},
      {"qx-sync-at-Host.Example-on-80", "qx-sync-at-Host.Example-on-80"},
      {"a/b", "a_b"},
      {"../../x", ".._.._x"},
      {std::string("a\nb\x7f\x01z\0", 7), "a_b__z_"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  testing::TempRoots roots;
  for (const auto& c : cases) {
    EXPECT_EQ(lock_file_name(c.name), c.file) << c.name;
    auto lock = SingleInstance::create(c.name);
    ASSERT_TRUE(lock) << c.name << ": " << lock.error().text();
    EXPECT_EQ(lock->path(), roots.data() / "quorvix" / "client_locks" / c.file);
    EXPECT_TRUE(std::filesystem::is_regular_file(lock->path()));
  }
}

// The link is refused instead of followed, since following it would lock a file outside the
// folder.
TEST(SingleInstance, SymbolicLinkAtTheLockPathIsAnIoError) {
  testing::TempRoots roots;
  const auto folder = roots.data() / "quorvix" / "client_locks";
  std::filesystem::create_directories(folder);
  std::ofstream(roots.data() / "elsewhere") << "keep";
  std::filesystem::create_symlink(roots.data() / "elsewhere", folder / "qx-sync-at-h-on-1");

  auto lock = SingleInstance::create("qx-sync-at-h-on-1");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, Kind::kIo);
  EXPECT_EQ(lock.error().code, ELOOP);
  EXPECT_EQ(lock.error().text(), "IO error: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(lock.error().debug(),
            "Io(Os { code: 40, message: \"Too many levels of symbolic links\" })");
  // Still the four bytes of "keep": the target was not truncated through the link.
  EXPECT_EQ(std::filesystem::file_size(roots.data() / "elsewhere"), 4u);
}

TEST(SingleInstance, LockFolderThatCannotBeMadeIsLockDirCreation) {
  testing::TempRoots roots;
  // The data root is made first, because the file in the next line can only be written into an
  // existing folder.
  std::filesystem::create_directories(roots.data());
  std::ofstream(roots.data() / "quorvix") << "a file where the folder should be";
  auto lock = SingleInstance::create("x");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, Kind::kLockDirCreation);
  EXPECT_EQ(lock.error().text(), "Failed to create lock directory");
  EXPECT_EQ(lock.error().debug(), "LockDirCreation");
}

}  // namespace
}  // namespace qx::client
