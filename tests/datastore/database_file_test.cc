// DatabaseFile's ways of opening a file: what each lets through, that none creates the file,
// that the no-follow mode refuses a symbolic link, and which errors count as damage.
#include "datastore/database_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "datastore/bucket_removal.h"
#include "datastore/datastore.h"
#include "platform/atomic_file.h"
#include "tests/support/sqlite_db.h"
#include "tests/support/temp_dir.h"

namespace qx::datastore {
namespace {

namespace fs = std::filesystem;
using qx::testing::TempDir;

// A database of the store's schema, closed.
fs::path store_file(const fs::path& path) {
  auto store = Datastore::open(path.string(), {});
  store.close();
  return path;
}

TEST(DatabaseFileTest, EachModeOpensAsItSays) {
  TempDir dir;
  const fs::path db = store_file(dir / "store.db");
  fs::create_symlink(db, dir / "link.db");
  struct Case {
    const char* name;
    fs::path path;
    FileMode mode;
    bool opens;
    bool writes;
  };
  const Case cases[] = {
      {"read-only", db, FileMode::kReadOnly, true, false},
      {"read-write", db, FileMode::kReadWrite, true, true},
      {"no-follow", db, FileMode::kReadWriteNoFollow, true, true},
      {"read-write through a link", dir / "link.db", FileMode::kReadWrite, true, true},
      {"no-follow through a link", dir / "link.db", FileMode::kReadWriteNoFollow, false, false},
      {"missing", dir / "missing.db", FileMode::kReadWrite, false, false},
  };
  for (const Case& c : cases) {
    auto file = DatabaseFile::open(c.path, c.mode);
    ASSERT_EQ(file.has_value(), c.opens) << c.name;
    if (!file) continue;
    auto check = file->quick_check();
    ASSERT_TRUE(check.has_value()) << c.name << ": " << check.error().message;
    EXPECT_EQ(*check, "ok") << c.name;
    EXPECT_EQ(file->vacuum().has_value(), c.writes) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "missing.db"));
}

// The clean-up's marker: set by a removal, read, cleared; a database without the settings
// table (another program's, or one from before settings) holds none and is no error, while a
// table of that name that cannot be read is one.
TEST(DatabaseFileTest, MarkerRowsAndDatabasesWithoutTheSettingsTable) {
  TempDir dir;
  {
    qx::testing::SqliteDb other(dir / "other.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_EQ(other.exec("CREATE TABLE t(x)"), SQLITE_OK) << other.error();
    qx::testing::SqliteDb odd(dir / "odd.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_EQ(odd.exec("CREATE TABLE key_value(k)"), SQLITE_OK) << odd.error();  // no "key"
  }
  auto other = DatabaseFile::open(dir / "other.db", FileMode::kReadWrite);
  ASSERT_TRUE(other.has_value());
  auto none = has_marker(*other, "m");
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(*none);
  auto odd = DatabaseFile::open(dir / "odd.db", FileMode::kReadWrite);
  ASSERT_TRUE(odd.has_value());
  EXPECT_FALSE(has_marker(*odd, "m").has_value());

  auto store = DatabaseFile::open(store_file(dir / "store.db"), FileMode::kReadWrite);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(has_marker(*store, "m"), false);
  auto removed = remove_buckets(*store, {"absent"}, "m", 1);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->buckets, 0u);
  EXPECT_EQ(has_marker(*store, "m"), false);  // nothing removed, nothing marked
}

TEST(DatabaseFileTest, AFileThatIsNoDatabaseReadsAsDamaged) {
  TempDir dir;
  ASSERT_TRUE(platform::write_file_atomic(dir / "text.db", std::string(8192, 'x')).has_value());
  store_file(dir / "sound.db");
  for (const bool immutable : {false, true}) {
    auto file = immutable ? DatabaseFile::open_immutable((dir / "text.db").string())
                          : DatabaseFile::open(dir / "text.db", FileMode::kReadOnly);
    // SQLite reads the file only when asked, so the open itself may still succeed.
    if (!file) {
      EXPECT_TRUE(file.error().damaged()) << immutable << ": " << file.error().message;
      continue;
    }
    auto check = file->quick_check();
    ASSERT_FALSE(check.has_value()) << immutable;
    EXPECT_TRUE(check.error().damaged()) << immutable << ": " << check.error().message;
  }
  // A busy or locked file is no damage.
  EXPECT_FALSE((FileError{5, "database is locked"}.damaged()));
  auto sound = DatabaseFile::open_immutable((dir / "sound.db").string());
  ASSERT_TRUE(sound.has_value());
  EXPECT_EQ(sound->quick_check().value_or(""), "ok");
}

}  // namespace
}  // namespace qx::datastore
