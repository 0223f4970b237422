/*
 * Checks the helpers that write, create, read, flush and rename files, each test in its own
 * temporary folder. Besides the content, the tests look at what a caller could miss: leftover
 * temporary files, the mode of a new file, whether an existing target survives, and which step and
 * kind a failure reports. This program also replaces umask() with a counting version, so a test
 * can show that writing leaves the process-wide mask alone.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "tests/support/file_modes.h"
#include "tests/support/temp_dir.h"

// Every umask() call of this test program, counted: the test executable's definition comes
// before the C library's, for the platform library's calls too.
static std::atomic<int> umask_calls{0};
// Goes to the kernel through syscall(), since calling umask() here would call this function again.
// The counter is atomic because calls may come from several threads.
extern "C" mode_t umask(mode_t mask) noexcept {
  ++umask_calls;
  return static_cast<mode_t>(::syscall(SYS_umask, mask));
}

namespace qx::platform {
namespace {

namespace fs = std::filesystem;

// Counts the direct entries of a folder and does not go into subfolders. The tests use it to find
// temporary files left behind.
size_t entries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(AtomicFile, WriteCreatesThenReplacesWholeContent) {
  testing::TempDir dir;
  auto path = dir / "report.json";
  ASSERT_TRUE(write_file_atomic(path, "first"));
  ASSERT_TRUE(write_file_atomic(path, "second, longer"));
  auto content = read_file(path);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "second, longer");
  EXPECT_EQ(entries(dir.path()), 1u) << "no temporary file may remain";
}

TEST(AtomicFile, ModeOfNewFile) {
  testing::TempDir dir;
  auto path = dir / "secret";
  ASSERT_TRUE(write_file_atomic(path, "x", 0600));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Every writer makes its file for the owner alone unless told otherwise; a replaced file's
// wider permissions do not carry over to its new content.
TEST(AtomicFile, NewFilesArePrivateUnderTheUsualMask) {
  // Under 022 a file made with 0666 would end up as 0644, so a result of 0600 shows that the
  // writers ask for the narrow mode themselves. The mask does not take away any bit of 0600.
  testing::ScopedUmask mask(022);
  testing::TempDir dir;
  std::ofstream(dir / "replaced") << "old";
  // Set explicitly, so the old file is readable by others whatever the mask was when it was made.
  ASSERT_EQ(::chmod((dir / "replaced").c_str(), 0644), 0);
  ASSERT_TRUE(write_file_atomic(dir / "replaced", "new"));
  ASSERT_TRUE(write_file_atomic(dir / "written", "x"));
  ASSERT_TRUE(create_file_atomic(dir / "created", "x"));
  ASSERT_TRUE(write_new_file(dir / "fresh", "x"));
  for (const char* name : {"replaced", "written", "created", "fresh"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(AtomicFile, WritingNeverTouchesTheProcessUmask) {
  testing::TempDir dir;
  // The counter may have moved in earlier tests, so the difference counts and not the total. The
  // comparison has to come before this test's own umask() calls below.
  const int before = umask_calls.load();
  ASSERT_TRUE(write_file_atomic(dir / "a", "x"));
  ASSERT_TRUE(create_file_atomic(dir / "b", "y"));
  EXPECT_EQ(umask_calls.load(), before) << "other threads would create files under a 0 umask";
  struct stat st {};
  ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
  // The mask can be read through umask() only by setting it, so a value is put in and the old one
  // restored at once. The file's expected mode is then 0600 without the masked bits.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);
}

TEST(AtomicFile, FailureLeavesNothingBehind) {
  testing::TempDir dir;
  auto result = write_file_atomic(dir / "missing" / "file", "x");
  ASSERT_FALSE(result);
  // The message has to name the path, or a caller could not tell which file failed.
  EXPECT_NE(result.error().message.find("missing"), std::string::npos);
  EXPECT_EQ(result.error().kind, FileError::Kind::kNotFound);
  EXPECT_EQ(entries(dir.path()), 0u);

  // A folder in the place of the target: the rename fails and the temporary file goes.
  fs::create_directory(dir / "taken");
  fs::create_directory(dir / "taken" / "inner");
  EXPECT_FALSE(write_file_atomic(dir / "taken", "x"));
  // One entry is left, the folder "taken"; "inner" lies below it and is not counted. A second
  // entry would be a forgotten temporary file.
  EXPECT_EQ(entries(dir.path()), 2u - 1u);
}

TEST(AtomicFile, CreateRefusesToReplace) {
  testing::TempDir dir;
  auto path = dir / "marker";
  ASSERT_TRUE(create_file_atomic(path, "one"));
  auto second = create_file_atomic(path, "two");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, FileError::Kind::kExists);
  // The refused call must not have touched the first content, and the count below shows that its
  // temporary file is gone too.
  EXPECT_EQ(*read_file(path), "one");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, RenamesWithAndWithoutReplacing) {
  testing::TempDir dir;
  ASSERT_TRUE(write_new_file(dir / "a", "A"));
  EXPECT_FALSE(write_new_file(dir / "a", "again"));  // exclusive
  ASSERT_TRUE(write_new_file(dir / "b", "B"));
  ASSERT_TRUE(sync_file(dir / "a"));
  EXPECT_FALSE(sync_file(dir / "missing"));  // never created

  auto refused = rename_noreplace(dir / "a", dir / "b");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("File exists"), std::string::npos);
  ASSERT_TRUE(rename_replacing(dir / "a", dir / "b"));
  EXPECT_EQ(*read_file(dir / "b"), "A");
  ASSERT_TRUE(fs::create_directory(dir / "sub"));
  ASSERT_TRUE(rename_noreplace(dir / "b", dir / "sub" / "c"));
  EXPECT_EQ(*read_file(dir / "sub" / "c"), "A");
  // Both files have left the top folder, "a" by replacing "b" and "b" by moving into "sub", so
  // "sub" is the one entry.
  EXPECT_EQ(entries(dir.path()), 1u);
}

// A staged folder moved into a place where an empty folder appeared meanwhile: rename(2) would
// replace it, the no-replace rename leaves both as they are.
TEST(AtomicFile, RenameNoReplaceKeepsAnEmptyFolderInTheWay) {
  testing::TempDir dir;
  ASSERT_TRUE(fs::create_directories(dir / "staged" / "inner"));
  ASSERT_TRUE(fs::create_directory(dir / "target"));
  EXPECT_FALSE(rename_noreplace(dir / "staged", dir / "target"));
  EXPECT_TRUE(fs::is_empty(dir / "target"));
  EXPECT_TRUE(fs::is_directory(dir / "staged" / "inner"));
}

TEST(AtomicFile, ReadMissingFileIsAnError) {
  testing::TempDir dir;
  EXPECT_FALSE(read_file(dir / "nothing"));
}

// Callers answer by the step that failed (a configuration that cannot be opened or only not
// read), so each failure names it.
TEST(AtomicFile, FailuresNameTheirStepAndKind) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "there", "x"));
  using Step = FileError::Step;
  using Kind = FileError::Kind;
  struct Case {
    const char* what;
    Result<void, FileError> result;
    Step step;
    Kind kind;
  };
  // Drops the content of a successful read and keeps the error, so that reads fit in the same
  // table as calls that return no value.
  auto as_void = [](auto r) -> Result<void, FileError> {
    if (!r) return Err(r.error());
    return {};
  };
  // The calls run while the table is being built, so "there" has to exist before it. Reading a
  // folder fails at kRead and not at kOpen, because a folder can be opened read-only but not read
  // as a file.
  const Case cases[] = {
      {"read a missing file", as_void(read_file(dir / "nothing")), Step::kOpen, Kind::kNotFound},
      {"read a folder", as_void(read_file(dir.path())), Step::kRead, Kind::kIo},
      {"new file over one", write_new_file(dir / "there", "y"), Step::kCreate, Kind::kExists},
      {"create over one", create_file_atomic(dir / "there", "y"), Step::kCreate, Kind::kExists},
      {"write in a missing folder", write_file_atomic(dir / "no" / "f", "y"), Step::kCreate,
       Kind::kNotFound},
      {"rename onto one", rename_noreplace(dir / "there", dir / "there"), Step::kRename,
       Kind::kExists},
      {"flush a missing file", sync_file(dir / "nothing"), Step::kOpen, Kind::kNotFound},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().step, c.step) << c.what << ": " << c.result.error().message;
    EXPECT_EQ(c.result.error().kind, c.kind) << c.what << ": " << c.result.error().message;
  }
}

}  // namespace
}  // namespace qx::platform
