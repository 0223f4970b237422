/*
 * Real files, folders and links in a temporary folder show which names the marker functions treat
 * as taken, as entries or as databases. Markers are left out of both the entry check and the
 * database check, so a folder that holds nothing else counts as empty.
 */
#include "program/markers.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/program/env_fixture.h"

namespace qx::program {
namespace {

namespace fs = std::filesystem;
using Markers = EnvTest;

TEST_F(Markers, UniqueMarkerPathCountsUpPastTakenNames) {
  fs::path db = root() / "sqlite.db";
  EXPECT_EQ(unique_marker_path(db, ".recovering-", "X"), root() / "sqlite.db.recovering-X");
  put(root() / "sqlite.db.recovering-X");
  EXPECT_EQ(unique_marker_path(db, ".recovering-", "X"), root() / "sqlite.db.recovering-X-2");
  fs::create_directory(root() / "sqlite.db.recovering-X-2");  // a folder is taken as well
  fs::create_symlink(root() / "nowhere", root() / "sqlite.db.recovering-X-3");  // a dangling link
  // The plain name, -2 and -3 are taken, so -4 is the first free one. The dangling link counts
  // although its target does not exist.
  EXPECT_EQ(unique_marker_path(db, ".recovering-", "X"), root() / "sqlite.db.recovering-X-4");
}

TEST(TimestampSuffix, DateTimeAndUuid) {
  std::string stamp = timestamp_suffix();
  EXPECT_TRUE(std::regex_match(
      stamp, std::regex("[0-9]{8}-[0-9]{6}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                        "[0-9a-f]{12}")))
      << stamp;
  // Both calls may fall in the same second; the random UUID keeps the names apart.
  EXPECT_NE(stamp, timestamp_suffix());
}

TEST_F(Markers, ListingSkipsMarkersAndTellsDatabaseFiles) {
  fs::path dir = root() / "module";
  fs::create_directories(dir);
  EXPECT_FALSE(dir_has_entries(dir));
  EXPECT_FALSE(dir_has_entries(root() / "missing"));
  EXPECT_FALSE(holds_database_file(root() / "missing"));

  put(dir / "qx-server-core.migrating-abc");
  EXPECT_FALSE(dir_has_entries(dir));
  put(dir / "x.pre-migration-1.db");
  put(dir / "y.migrated-1.db");
  EXPECT_FALSE(holds_database_file(dir));

  // None of these counts as a database file: an upper-case extension, a folder, a file one level
  // down and a link. They are still entries.
  put(dir / "UPPER.DB");
  fs::create_directories(dir / "folder.db");
  put(dir / "sub" / "inner.db");
  put(root() / "target.db");
  fs::create_symlink(root() / "target.db", dir / "link.db");
  EXPECT_TRUE(dir_has_entries(dir));
  EXPECT_FALSE(holds_database_file(dir));

  put(dir / "sqlite.db");
  EXPECT_TRUE(holds_database_file(dir));
  EXPECT_TRUE(is_migration_marker("a.migrated-b"));
  EXPECT_FALSE(is_migration_marker("a.MIGRATED-b"));
}

}  // namespace
}  // namespace qx::program
