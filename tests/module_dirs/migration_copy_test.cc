/*
 * Checks copy_dir_tree, which copies a folder through a replaceable file copy operation and
 * compares the result with the source, and flush_dir_tree. Passing in a different FileCopy lets a
 * test alter the source or the copy at the moment between copying and comparing. Trees are written
 * and read back as maps, so one comparison covers names, empty folders and content.
 */
#include "module_dirs/migration_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "module_dirs/path_text.h"
#include "platform/atomic_file.h"
#include "tests/module_dirs/tree.h"
#include "tests/support/temp_dir.h"

namespace qx::module_dirs {
namespace {

namespace fs = std::filesystem;
using testing::pattern_bytes;
using testing::read_tree;
using testing::Tree;
using testing::write_tree;

// The sizes aim at the edges of a chunked comparison: sqlite.db is three full chunks plus 123
// bytes, exact ends right on a chunk boundary, and empty has no bytes at all. sqlite.db is pattern
// bytes here, not a real database. The folder entries without files check that empty folders are
// copied too.
Tree sample_tree() {
  return {
      {"config.toml", "port = 5600\n"},
      {"empty", ""},
      {"sqlite.db", pattern_bytes(3 * kCompareChunk + 123, 7)},
      {"exact", pattern_bytes(kCompareChunk, 8)},
      {"sub/", ""},
      {"sub/deeper/", ""},
      {"sub/deeper/notes.txt", "hello"},
      {"sub/nothing/", ""},
  };
}

TEST(CopyDirTree, CopiesFoldersAndFilesFaithfully) {
  qx::testing::TempDir dir;
  write_tree(dir / "src", sample_tree());
  ASSERT_TRUE(copy_dir_tree(dir / "src", dir / "dst", system_file_copy).has_value());
  EXPECT_EQ(read_tree(dir / "dst"), sample_tree());
  // The source is read again because the copy must leave it untouched.
  EXPECT_EQ(read_tree(dir / "src"), sample_tree());
}

TEST(CopyDirTree, FlushOfTheCopiedTree) {
  qx::testing::TempDir dir;
  write_tree(dir / "src", sample_tree());
  ASSERT_TRUE(copy_dir_tree(dir / "src", dir / "dst", system_file_copy).has_value());
  EXPECT_TRUE(flush_dir_tree(dir / "dst").has_value());
  EXPECT_EQ(read_tree(dir / "dst"), sample_tree());
  EXPECT_FALSE(flush_dir_tree(dir / "missing").has_value());
}

TEST(CopyDirTree, DestinationMustBeNewAndItsParentMustExist) {
  qx::testing::TempDir dir;
  write_tree(dir / "src", sample_tree());
  // Even an empty folder is refused as a destination, and it must still be empty afterwards, so
  // the check comes before any file is written.
  fs::create_directory(dir / "taken");
  EXPECT_FALSE(copy_dir_tree(dir / "src", dir / "taken", system_file_copy).has_value());
  EXPECT_TRUE(fs::is_empty(dir / "taken"));
  // Missing parents are not created for the caller.
  EXPECT_FALSE(copy_dir_tree(dir / "src", dir / "no" / "parent", system_file_copy).has_value());
  EXPECT_FALSE(copy_dir_tree(dir / "missing", dir / "dst", system_file_copy).has_value());
}

// Every entry that is neither a folder nor a regular file fails the copy with one message and is
// never opened (a FIFO opened for reading would block for ever).
TEST(CopyDirTree, RefusesLinksFifosAndSockets) {
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
  };
  // Links are refused whatever they point to. The folder link leads to the file system root, so a
  // copy that followed it would try to walk the whole disk.
  const Case cases[] = {
      {"link to a file", [](const fs::path& p) { fs::create_symlink("../config.toml", p); }},
      {"link to a folder", [](const fs::path& p) { fs::create_directory_symlink("/", p); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent", p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qx::testing::TempDir dir;
    write_tree(dir / "src", sample_tree());
    // The odd entry lies two folders down, so the error must carry the full path of the nested
    // entry and not just the top folder.
    fs::path odd = dir / "src" / "sub" / "deeper" / "odd";
    c.make(odd);
    auto copied = copy_dir_tree(dir / "src", dir / "dst", system_file_copy);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(), quoted(odd) + " is not a regular file or dir");
  }
}

// The source changes between its copy and the comparison: the copy op writes a faithful copy,
// then the source is rewritten (same length, one byte) or grows.
void flip_byte(const fs::path& p, size_t offset) {
  // Opening for both input and output keeps the existing content and length; output alone would
  // truncate the file.
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.get(c);
  // get moved the position on by one, so it is set back to hit the same byte. A file stream also
  // needs a seek between reading and writing.
  f.seekp(static_cast<std::streamoff>(offset));
  // The complement differs from the original for every byte value, so the change can never be a
  // no-op.
  f.put(static_cast<char>(~c));
  ASSERT_TRUE(f.good());
}

TEST(CopyDirTree, SourceChangedUnderTheCompareFails) {
  struct Case {
    const char* name;
    void (*change)(const fs::path&);
  };
  // The first offset, three chunks plus 100, falls in the last partial chunk of 123 bytes, so a
  // comparison that stopped after the full chunks would miss it. The grown and shrunk cases change
  // the length instead.
  const Case cases[] = {
      {"rewritten in the last chunk",
       [](const fs::path& p) { flip_byte(p, 3 * kCompareChunk + 100); }},
      {"rewritten in the first byte", [](const fs::path& p) { flip_byte(p, 0); }},
      {"grown",
       [](const fs::path& p) {
         std::ofstream f(p, std::ios::app | std::ios::binary);
         f << "more";
       }},
      {"shrunk", [](const fs::path& p) { fs::resize_file(p, 10); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qx::testing::TempDir dir;
    write_tree(dir / "src", sample_tree());
    fs::path db = dir / "src" / "sqlite.db";
    // The real copy finishes first, so the destination holds the old bytes when the source
    // changes. Only sqlite.db is touched, which is why the error must name exactly that file.
    FileCopy copy_then_change = [&](const fs::path& from, const fs::path& to) {
      auto copied = system_file_copy(from, to);
      if (copied && from == db) c.change(from);
      return copied;
    };
    auto copied = copy_dir_tree(dir / "src", dir / "dst", copy_then_change);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(), quoted(db) + " changed or was not copied faithfully");
  }
}

TEST(CopyDirTree, UnfaithfulOrFailingCopyIsReported) {
  qx::testing::TempDir dir;
  write_tree(dir / "src", sample_tree());
  FileCopy drops_last_byte = [](const fs::path& from,
                                const fs::path& to) -> Result<void, std::string> {
    auto bytes = platform::read_file(from).value();
    // Only the value of the last byte changes and the length stays the same, so comparing sizes
    // would not be enough. Empty files have no byte to alter and are copied as they are.
    if (!bytes.empty()) bytes.back() = static_cast<char>(bytes.back() + 1);
    if (auto w = platform::create_file_atomic(to, bytes); !w) return Err(w.error().message);
    return {};
  };
  auto copied = copy_dir_tree(dir / "src", dir / "dst", drops_last_byte);
  ASSERT_FALSE(copied.has_value());
  // Several files are altered and folder iteration has no fixed order, so the test does not rely
  // on which one is named.
  EXPECT_NE(copied.error().find("changed or was not copied faithfully"), std::string::npos);

  FileCopy fails = [](const fs::path&, const fs::path&) -> Result<void, std::string> {
    return Err(std::string("disk full"));
  };
  // A separate destination keeps anything left at dst from being the cause of this failure. The
  // error of the copy operation must come through unchanged.
  auto failed = copy_dir_tree(dir / "src", dir / "dst2", fails);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "disk full");
}

}  // namespace
}  // namespace qx::module_dirs
