/*
 * Moves real files and folders inside a temporary folder and checks both the returned result and
 * what lies on disk afterwards, so a call that reports failure but has still moved something is
 * caught. The no-replace rename is tried on free and taken names, the plain one on a taken name.
 * Both must fail on a missing source.
 */
#include "platform/durable_rename.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace qx::platform {
namespace {

namespace fs = std::filesystem;

TEST(DurableRename, NoReplaceMovesIntoAFreeName) {
  testing::TempDir dir;
  fs::create_directories(dir / "a" / "staged");
  ASSERT_TRUE(write_file_atomic(dir / "a" / "staged" / "f", "data"));
  fs::create_directory(dir / "b");
  ASSERT_TRUE(rename_durable_noreplace(dir / "a" / "staged", dir / "b" / "target"));
  EXPECT_FALSE(fs::exists(dir / "a" / "staged"));
  EXPECT_EQ(read_file(dir / "b" / "target" / "f").value(), "data");
}

TEST(DurableRename, NoReplaceNeverReplacesAFileOrAnEmptyFolder) {
  testing::TempDir dir;
  fs::create_directory(dir / "staged");
  ASSERT_TRUE(write_file_atomic(dir / "file", "kept"));
  // rename(2) lets a folder take the place of an empty folder, so this name shows that the
  // no-replace form does more than a plain rename.
  fs::create_directory(dir / "empty");
  for (const char* taken : {"file", "empty"}) {
    auto moved = rename_durable_noreplace(dir / "staged", dir / taken);
    ASSERT_FALSE(moved) << taken;
    // The reason matters too: a plain rename of a folder onto a file also fails, but with a
    // different error.
    EXPECT_NE(moved.error().message.find("File exists"), std::string::npos)
        << moved.error().message;
    EXPECT_TRUE(fs::is_directory(dir / "staged"));
  }
  EXPECT_EQ(read_file(dir / "file").value(), "kept");
  EXPECT_TRUE(fs::is_empty(dir / "empty"));
  // The plain durable rename replaces, as rename(2) does.
  ASSERT_TRUE(write_file_atomic(dir / "new", "new"));
  ASSERT_TRUE(rename_durable(dir / "new", dir / "file"));
  EXPECT_EQ(read_file(dir / "file").value(), "new");
}

TEST(DurableRename, MissingSourceAndSyncPath) {
  testing::TempDir dir;
  EXPECT_FALSE(rename_durable_noreplace(dir / "missing", dir / "x"));
  EXPECT_FALSE(rename_durable(dir / "missing", dir / "x"));
  ASSERT_TRUE(write_file_atomic(dir / "f", "x"));
  EXPECT_TRUE(sync_path(dir / "f"));
  EXPECT_TRUE(sync_path(dir.path()));
  EXPECT_FALSE(sync_path(dir / "missing"));
}

}  // namespace
}  // namespace qx::platform
