// The inventory of the sync folder, its text lines and the pull diagnosis, over real trees.
#include "sync/engine/classify.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/sync/engine/sync_files.h"

namespace qx::sync::engine {
namespace {

namespace fs = std::filesystem;
using testing::make_file;

// One line per entry: class, layout, path below the root, host, device, note.
std::string describe(const std::vector<SyncFolderEntry>& entries, const fs::path& root) {
  std::string out;
  for (const auto& e : entries) {
    // Paths are made relative to the root, so the expected text does not depend on the temporary
    // folder's name. A missing host, device or note prints as a dash, and the database path only
    // as present or not.
    out += fmt::format("{} {} {} h={} d={} db={} n={}\n", class_text(e.entry_class),
                       layout_text(e.layout), fs::relative(e.path, root).string(),
                       e.hostname.value_or("-"), e.device_id.value_or("-"), e.db_path ? "y" : "n",
                       e.note.value_or("-"));
  }
  return out;
}

TEST(ClassifySyncFolderTest, EveryKindOfEntryInPathOrder) {
  qx::testing::TempDir dir;
  const fs::path s = dir.path();
  // Two hosts hold the same device id with sizes 100 and 200. The larger is the one pull keeps, so
  // the duplicate note must land on host-a.
  make_file(s / "host-a" / "dev-1" / "sync.db", 100);
  make_file(s / "host-b" / "dev-1" / "sync.db", 200);
  make_file(s / "host-a" / "me" / "sync.db", 5);
  make_file(s / "host-a" / "loose.db", 3);
  make_file(s / "me" / "sync.db", 1);
  // These two names tell path order from text order. As plain text "a-b/x.db" sorts before
  // "a/x.db", because '-' is less than '/'. Compared part by part, "a" comes first.
  make_file(s / "a" / "x.db");
  make_file(s / "a-b" / "x.db");
  fs::create_directories(s / "empty");
  fs::create_directories(s / "outer" / "inner");
  // The hidden folder must yield no entry at all, while the hidden file below is listed as not a
  // database.
  fs::create_directories(s / ".stversions" / "d" / "x.db");
  make_file(s / "sync.db", 10);
  make_file(s / ".hidden");
  auto entries = classify_sync_folder(s, std::string("me"));
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(describe(*entries, s),
            "unrecognised - .hidden h=- d=- db=n n=not a database\n"
            "peer 2-level a/x.db h=- d=a db=y n=-\n"
            "peer 2-level a-b/x.db h=- d=a-b db=y n=-\n"
            "unrecognised - empty h=- d=empty db=n n=directory with no database\n"
            "peer 3-level host-a/dev-1/sync.db h=host-a d=dev-1 db=y n=duplicate device_id "
            "dev-1; pull keeps the largest db only\n"
            "peer 2-level host-a/loose.db h=- d=host-a db=y n=-\n"
            "own-staging 3-level host-a/me/sync.db h=host-a d=me db=y n=own device_id, excluded "
            "from pull\n"
            "peer 3-level host-b/dev-1/sync.db h=host-b d=dev-1 db=y n=-\n"
            "own-staging 2-level me/sync.db h=- d=me db=y n=own device_id, excluded from pull\n"
            "unrecognised 3-level outer/inner h=outer d=inner db=n n=hostname/device_id folder "
            "with no .db\n"
            "unrecognised - sync.db h=- d=- db=y n=database at sync root; expected "
            "{device_id}/*.db or {hostname}/{device_id}/*.db\n");

  auto anonymous = classify_sync_folder(s, std::nullopt);
  ASSERT_TRUE(anonymous.has_value());
  // Without an own device id nothing can be recognised as the device's own, so those files turn
  // into ordinary entries.
  for (const auto& e : *anonymous) EXPECT_NE(e.entry_class, EntryClass::kOwnStaging);

  auto missing = classify_sync_folder(s / "absent", std::nullopt);
  // A folder that does not exist counts as empty and is no error.
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

TEST(ClassifySyncFolderTest, UnlistableFolderFailsTheWholeWalk) {
  qx::testing::TempDir dir;
  const fs::path s = dir.path();
  make_file(s / "dev-1" / "sync.db");
  fs::create_directories(s / "locked");
  testing::open_to_all(s);
  fs::permissions(s / "locked", fs::perms::none);
  // Permission bits do not stop root, so the walk runs without privileges and hands its findings
  // back as text. open_to_all comes first because that reader must still get into the temporary
  // folder itself.
  std::string out = testing::run_unprivileged([&] {
    auto r = classify_sync_folder(s, std::nullopt);
    std::string lines;
    for (const auto& l : diagnose_pull(s, std::nullopt, {})) lines += l + "\n";
    return std::string(r.has_value() ? "ok\n" : "error\n") + lines;
  });
  // Access is given back so that the folder can be listed and removed during cleanup.
  fs::permissions(s / "locked", fs::perms::all);
  EXPECT_EQ(out.substr(0, 6), "error\n") << out;
  EXPECT_NE(out.find("\nCould not scan sync dir " + s.string() + ": "), std::string::npos) << out;
  // Two line ends mean the result word and one diagnosis line: the readable dev-1 database must
  // not be reported from a walk that broke off.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

TEST(FormatSyncEntryTest, LineAndSizes) {
  // The entry is filled in by hand and no such file exists, so the line must come from the fields
  // alone.
  SyncFolderEntry e;
  e.path = "/s/d/sync.db";
  e.size = 1536;
  e.layout = EntryLayout::kTwoLevel;
  e.entry_class = EntryClass::kPeer;
  // The class is padded to 12 characters, the length of "unrecognised", which lines up the layout
  // column. 1536 bytes are 1.5 times 1024.
  EXPECT_EQ(format_sync_entry(e), "  [peer         2-level] /s/d/sync.db  1.5 KB");
  e.entry_class = EntryClass::kOwnStaging;
  e.note = "own device_id, excluded from pull";
  EXPECT_EQ(format_sync_entry(e),
            "  [own-staging  2-level] /s/d/sync.db  1.5 KB\n    not pulled: own device_id, "
            "excluded from pull");
  e.entry_class = EntryClass::kUnrecognised;
  e.layout = EntryLayout::kNeither;
  e.note.reset();
  e.size.reset();
  // A byte that is not valid UTF-8 is printed as the replacement character U+FFFD, and a missing
  // size as a dash.
  e.path = "/s/\xff";
  EXPECT_EQ(format_sync_entry(e), "  [unrecognised -] /s/\xEF\xBF\xBD  -");

  // Exact halves round to the even digit: 1280 bytes are 1.25 KB and print as 1.2, 1792 are 1.75
  // KB and print as 1.8. The unit is chosen before rounding, so 1048575 bytes stay in KB and show
  // 1024.0. TB is the largest unit, so 2 to the power of 50 prints as 1024.0 TB.
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},
      {1536, "1.5 KB"},
      {1792, "1.8 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {uint64_t{1} << 50, "1024.0 TB"},
  };
  for (const auto& [size, text] : sizes) EXPECT_EQ(size_text(size), text) << size;
}

TEST(DiagnosePullTest, ZeroPeersUnselectedPeersAndSharedDeviceIds) {
  qx::testing::TempDir dir;
  const fs::path s = dir.path();
  {
    auto lines = diagnose_pull(s, std::string(""), {});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Found 0 remote db files to pull from " + s.string() +
                            ". Zero peers in a configured sync dir is usually a layout or setup "
                            "problem, not a no-op.");
    EXPECT_EQ(lines[1], "  (sync directory is empty aside from what this process creates)");
  }
  make_file(s / "host-a" / "dev-1" / "sync.db", 100);
  make_file(s / "host-b" / "dev-1" / "sync.db", 200);
  make_file(s / "dev-2" / "sync.db", 1);
  make_file(s / "me" / "sync.db", 1);
  make_file(s / "host-c" / "me" / "sync.db", 1);
  // Only the larger copy of dev-1 counts as selected, which leaves dev-2 and host-a's copy as the
  // two unselected peers. The files under "me" are the device's own and are not counted.
  const fs::path chosen = s / "host-b" / "dev-1" / "sync.db";
  auto lines = diagnose_pull(s, std::string("me"), {chosen});
  // The lines are indexed below, so a wrong number of them must end the test here.
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Found 2 peer db(s) that pull did not select:");
  // The 26 characters end with the path's first slash, leaving the temporary folder out of the
  // comparison.
  EXPECT_EQ(lines[1].substr(0, 26), "  [peer         2-level] /");
  EXPECT_NE(lines[2].find("host-a/dev-1/sync.db"), std::string::npos);
  EXPECT_EQ(lines[3],
            "device_id dev-1 appears under 2 folders: host-a, host-b \u2014 pulling "
            "both can truncate history");
  // The warning covers the device's own id as well. A copy in the 2-level layout has no host
  // folder to name, so its full path stands in the list.
  EXPECT_EQ(lines[4], "device_id me appears under 2 folders: host-c, " +
                          (s / "me" / "sync.db").string() +
                          " \u2014 pulling both can truncate history");
  // Without a device id, 2-level peers are never listed as unselected.
  auto anonymous = diagnose_pull(s, std::nullopt, {chosen, s / "host-c" / "me" / "sync.db"});
  // Both 3-level files named here count as selected, so only host-a's copy of dev-1 is left to
  // report.
  EXPECT_EQ(anonymous[0], "Found 1 peer db(s) that pull did not select:");
}

}  // namespace
}  // namespace qx::sync::engine
