/*
 * Creates folders and files meant for their owner alone and checks their modes on disk, 0700 for
 * folders and 0600 for files. What already exists must keep its mode and content, and an
 * intermediate folder that has to be made is as private as the last one. The fixture sets a common
 * mask first, under which ordinary creation gives 0755 and 0644, so the two kinds can be told
 * apart.
 */
#include "platform/private_files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/file_modes.h"
#include "tests/support/temp_dir.h"

namespace qx::platform {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link is reported as itself and not as its target; 0 means that the path could
// not be examined.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Under the usual mask, so that a folder or file made with the system's defaults would show.
class PrivateFiles : public ::testing::Test {
 protected:
  // Declared before the folder, so the mask is set when the folder is made and restored after the
  // folder is gone.
  testing::ScopedUmask umask_{022};
  testing::TempDir dir_;
};

TEST_F(PrivateFiles, FoldersAreMadeForTheOwnerAndExistingOnesLeftAlone) {
  fs::create_directories(dir_ / "user" / "own");  // 0755: the user's
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  // Joining "" at the end gives a path with a trailing slash, which must still make one folder and
  // succeed.
  struct Case {
    fs::path dir;
    std::vector<fs::path> made;  // each 0700 afterwards
  } cases[] = {
      {dir_ / "a" / "b" / "c", {dir_ / "a", dir_ / "a" / "b", dir_ / "a" / "b" / "c"}},
      {dir_ / "user" / "own" / "app", {dir_ / "user" / "own" / "app"}},
      {dir_ / "user" / "own", {}},
      {dir_ / "user" / "slash" / "", {dir_ / "user" / "slash"}},
      {dir_ / "link" / "sub", {dir_ / "real" / "sub"}},  // a link to a folder is followed
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(create_private_directories(c.dir)) << c.dir;
    EXPECT_TRUE(fs::is_directory(c.dir)) << c.dir;
    for (const auto& made : c.made) EXPECT_EQ(mode_of(made), 0700u) << made;
  }
  for (const auto& kept : {dir_ / "user", dir_ / "user" / "own", dir_ / "real"}) {
    EXPECT_EQ(mode_of(kept), 0755u) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
}

TEST_F(PrivateFiles, FolderErrorsLeaveNothingBeneathTheFault) {
  std::ofstream(dir_ / "file") << "x";
  struct Case {
    fs::path dir;
    std::errc error;
  } cases[] = {
      {dir_ / "file", std::errc::not_a_directory},
      {dir_ / "file" / "below", std::errc::not_a_directory},
      {fs::path(), std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    // An existing folder counts as success, but an existing file in its place does not, nor does a
    // file further up the path.
    auto made = create_private_directories(c.dir);
    ASSERT_FALSE(made) << c.dir;
    EXPECT_EQ(made.error(), c.error) << c.dir << ": " << made.error().message();
  }
  EXPECT_TRUE(fs::is_regular_file(dir_ / "file"));

  ASSERT_TRUE(create_private_directory(dir_ / "one"));
  EXPECT_EQ(mode_of(dir_ / "one"), 0700u);
  // The single-folder form is stricter than the one above: it fails on a folder that already
  // exists and makes no missing parents.
  auto again = create_private_directory(dir_ / "one");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  auto orphan = create_private_directory(dir_ / "none" / "one");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), std::errc::no_such_file_or_directory);
}

TEST_F(PrivateFiles, FilesAreMadeForTheOwnerAndExistingOnesLeftAlone) {
  auto opened = open_private_file(dir_ / "opened", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_TRUE(opened);
  EXPECT_EQ(mode_of(dir_ / "opened"), 0600u);
  // The flag is read back from the descriptor; it closes it when a child process runs another
  // program.
  EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0) << "children never inherit it";

  // Three outcomes are kept apart: true for a file made now, false for a name already taken, and
  // an error. Comparing the whole result keeps an error from passing as false.
  EXPECT_EQ(create_private_file_if_missing(dir_ / "new"), true);
  EXPECT_EQ(mode_of(dir_ / "new"), 0600u);
  EXPECT_EQ(fs::file_size(dir_ / "new"), 0u);

  std::ofstream(dir_ / "user.log") << "kept";  // 0644: the user's
  EXPECT_EQ(create_private_file_if_missing(dir_ / "user.log"), false);
  EXPECT_EQ(mode_of(dir_ / "user.log"), 0644u);
  EXPECT_EQ(fs::file_size(dir_ / "user.log"), 4u);

  // Plain O_CREAT would follow this link and create its missing target. The link itself counts as
  // a taken name, hence false.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "dangling");
  EXPECT_EQ(create_private_file_if_missing(dir_ / "dangling"), false);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere")) << "a link is never followed to create a file";

  auto missing = create_private_file_if_missing(dir_ / "none" / "file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
}  // namespace qx::platform
