/*
 * Checks rotate_log_file on temporary folders: when a log is renamed, which rotated files are then
 * deleted, and what a failure leaves behind. The tests build a folder with sparse_file and set
 * ages through the write time, rotate once or twice, then compare the names and sizes left. A
 * successful call yields a list of warnings, and a failed one an error text.
 */
#include "notify/log_rotation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/support/temp_dir.h"

namespace qx::notify {
namespace {

namespace fs = std::filesystem;

// resize_file extends the file without writing its content, so a log of over 32 MiB costs little
// to make. Any older content is emptied first.
void sparse_file(const fs::path& path, uintmax_t size) {
  std::ofstream(path).close();
  fs::resize_file(path, size);
}

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(LogRotation, OnlyFilesPastThirtyTwoMebibytesAreRotated) {
  qx::testing::TempDir dir;
  fs::path log = dir / "qx-notify.log";
  // No file: nothing happens.
  ASSERT_TRUE(rotate_log_file(log).has_value());
  EXPECT_TRUE(names(dir.path()).empty());

  // Exactly the limit is not past it: the file stays, and one byte more rotates it.
  sparse_file(log, kLogRotationBytes);
  ASSERT_TRUE(rotate_log_file(log).has_value());
  EXPECT_EQ(names(dir.path()), std::set<std::string>{"qx-notify.log"});

  sparse_file(log, kLogRotationBytes + 1);
  auto warnings = rotate_log_file(log);
  ASSERT_TRUE(warnings.has_value()) << warnings.error();
  EXPECT_TRUE(warnings->empty());
  auto after = names(dir.path());
  ASSERT_EQ(after.size(), 1u);
  const std::string& rotated = *after.begin();
  // qx-notify.YYYY-MM-DD_HH-MM-SS.log
  ASSERT_EQ(rotated.size(), std::string("qx-notify.2024-01-01_00-00-00.log").size()) << rotated;
  EXPECT_TRUE(rotated.starts_with("qx-notify.2")) << rotated;
  // "qx-notify." takes 10 characters and the date 10 more, so the separator is at index 20.
  EXPECT_EQ(rotated[20], '_') << rotated;
  // The size shows that the log was moved whole, not copied in part or emptied.
  EXPECT_EQ(fs::file_size(dir / rotated), kLogRotationBytes + 1);
}

TEST(LogRotation, KeepsTheFiveNewestRotatedFiles) {
  qx::testing::TempDir dir;
  auto now = fs::file_time_type::clock::now();
  // Seven older rotated files, newest last; the rotation adds an eighth, the newest.
  for (int i = 0; i < 7; ++i) {
    fs::path p = dir / ("qx-notify.old" + std::to_string(i) + ".log");
    std::ofstream(p) << i;
    // old0 is 10 hours old and old6 is 4, so the number in the name follows the age.
    fs::last_write_time(p, now - std::chrono::hours(10 - i));
  }
  const char* others[] = {"qx-notify.log.bak", "other.log", "qx-notify.x.txt"};
  for (const char* name : others) {
    std::ofstream(dir / name) << "keep";
    // Older than every rotated file, so they would go first if the name pattern were too wide.
    fs::last_write_time(dir / name, now - std::chrono::hours(100));
  }
  // A folder and a link named like rotated files are not candidates.
  fs::create_directory(dir / "qx-notify.dir.log");
  fs::last_write_time(dir / "qx-notify.dir.log", now - std::chrono::hours(200));
  fs::create_symlink("other.log", dir / "qx-notify.link.log");
  sparse_file(dir / "qx-notify.log", kLogRotationBytes + 1);

  auto warnings = rotate_log_file(dir / "qx-notify.log");
  ASSERT_TRUE(warnings.has_value()) << warnings.error();
  EXPECT_TRUE(warnings->empty());
  auto left = names(dir.path());
  // The rotated file plus old3..old6 remain; old0..old2 went (the two oldest of seven, and
  // one more for the new file).
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(left.count("qx-notify.old" + std::to_string(i) + ".log"), 0u) << i;
  // Eight candidates with the new file, five kept: the new one and old6 down to old3.
  for (int i = 3; i < 7; ++i)
    EXPECT_EQ(left.count("qx-notify.old" + std::to_string(i) + ".log"), 1u) << i;
  for (const char* name : others) EXPECT_EQ(left.count(name), 1u) << name;
  EXPECT_EQ(left.count("qx-notify.dir.log"), 1u);
  EXPECT_EQ(left.count("qx-notify.link.log"), 1u);
  EXPECT_EQ(left.count("qx-notify.log"), 0u);
  // Five rotated files, the three others, and the folder and the link.
  EXPECT_EQ(left.size(), 5u + 3u + 2u);
}

TEST(LogRotation, TwoInOneSecondShareTheName) {
  qx::testing::TempDir dir;
  fs::path log = dir / "qx-notify.log";
  std::string last;
  for (int round = 0; round < 2; ++round) {
    // The second log is one byte longer, so its size tells the two apart.
    sparse_file(log, kLogRotationBytes + 1 + round);
    ASSERT_TRUE(rotate_log_file(log).has_value());
  }
  // Within one second the second rename replaces the first; across a second boundary two
  // files remain. Both keep the newest content.
  auto left = names(dir.path());
  ASSERT_GE(left.size(), 1u);
  ASSERT_LE(left.size(), 2u);
  // The time in the name sorts as text, so the last name is the newest file whether one or two
  // remain.
  EXPECT_EQ(fs::file_size(dir / *left.rbegin()), kLogRotationBytes + 2);
}

TEST(LogRotation, UnwritableFolderIsAnErrorAndNothingIsDeleted) {
  // Permission bits do not hold root back, so the failure could not be provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "root deletes from read-only folders";
  qx::testing::TempDir dir;
  fs::path logs = dir / "logs";
  fs::create_directory(logs);
  auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 7; ++i) {
    fs::path p = logs / ("qx-notify.old" + std::to_string(i) + ".log");
    std::ofstream(p) << i;
    fs::last_write_time(p, now - std::chrono::hours(10 - i));
  }
  sparse_file(logs / "qx-notify.log", kLogRotationBytes + 1);
  // The folder can still be listed and its files reached, but no entry can be renamed or deleted.
  fs::permissions(logs, fs::perms::owner_read | fs::perms::owner_exec);
  auto result = rotate_log_file(logs / "qx-notify.log");
  // Given back before the assertions, because a failing one returns at once and would leave a
  // folder that cannot be cleaned up.
  fs::permissions(logs, fs::perms::owner_all);
  // Without write access the rename itself fails: an error, nothing deleted.
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("Failed to rotate log file"), std::string::npos);
  // Seven old files and the log itself: deleting comes only after a successful rename.
  EXPECT_EQ(names(logs).size(), 8u);
}

}  // namespace
}  // namespace qx::notify
