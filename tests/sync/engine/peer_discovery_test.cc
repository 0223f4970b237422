// The sync folder, the two walks, the choice of one database per device and the host folder
// listing, over real folder trees.
#include "sync/engine/peer_discovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/log.h"
#include "sync/engine/paths.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/engine/sync_files.h"

namespace qx::sync::engine {
namespace {

namespace fs = std::filesystem;
using testing::make_file;
using testing::ScopedEnv;

// Builds small folder trees and checks which database files are found in them and which one is
// used for each device. Two walks are covered: list_remote_dbs goes through host and device
// folders, while find_remotes starts one level lower, leaves out the caller's own device and keeps
// one database per device. The choice itself, by size and then by path, is also tested without a
// disk. The remaining tests cover what the walks rest on: the sync folder setting, device id
// checks, names taken from paths, and path order and display. paths_of reduces results to paths
// for comparison.
std::vector<fs::path> paths_of(const std::vector<RemoteDb>& dbs) {
  std::vector<fs::path> out;
  for (const auto& d : dbs) out.push_back(d.path);
  return out;
}

TEST(ResolveSyncDirTest, EnvironmentHomeAndRefusedValues) {
  {
    ScopedEnv dir("QX_SYNC_DIR", "/nowhere/sync");
    EXPECT_EQ(*resolve_sync_dir(), fs::path("/nowhere/sync"));
  }
  {
    // A null value stands for an unset variable; only then is the folder derived from HOME.
    ScopedEnv dir("QX_SYNC_DIR", nullptr);
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(*resolve_sync_dir(), fs::path("/home/someone/QuorvixSync"));
  }
  // An empty value counts as set, so it is refused like any relative path instead of falling back
  // to HOME.
  for (const char* bad : {"", "relative/sync", "."}) {
    ScopedEnv dir("QX_SYNC_DIR", bad);
    auto r = resolve_sync_dir();
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "Sync dir must be absolute");
  }
}

TEST(CheckDeviceIdTest, RefusesNamesThatAreNotOneFolder) {
  // The explicit length of 3 keeps the NUL inside the string; without it the string would end at
  // "a", a valid id.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("a\0b", 3)}) {
    EXPECT_FALSE(check_device_id(bad).has_value()) << bad;
  }
  // Only the exact names "." and ".." are special; other names with dots, spaces or non-ASCII
  // letters are ordinary folders.
  for (const char* good : {"dev-1", "...", ".x", "a b", "\xc3\xa9"}) {
    EXPECT_TRUE(check_device_id(good).has_value()) << good;
  }
}

TEST(ListRemoteDbsTest, FindsThreeLevelDatabasesOnly) {
  qx::testing::TempDir dir;
  const fs::path s = dir.path();
  // The one file that counts. The others fail on one point each: suffix, upper case, being a
  // directory, depth, a dot folder, or a host name that isn't valid UTF-8.
  make_file(s / "host-a" / "dev-1" / "sync.db", 100);
  make_file(s / "host-a" / "dev-1" / "notes.txt");
  make_file(s / "host-a" / "dev-1" / "SYNC.DB");
  fs::create_directories(s / "host-a" / "dev-1" / "archive.db");
  make_file(s / "host-a" / "dev-1" / "deeper" / "x.db");
  make_file(s / ".stversions" / "dev-1" / "sync.db");
  make_file(s / "host" / ".trash" / "sync.db");
  make_file(s / "dev-2" / "sync.db");
  make_file(s / "root.db");
  make_file(s / "h\xff" / "dev-3" / "sync.db");
  auto found = list_remote_dbs(s);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0], (RemoteDb{"host-a", "dev-1", s / "host-a" / "dev-1" / "sync.db", 100}));

  // A missing base is an empty result here, while find_remotes reports it as an error.
  auto missing = list_remote_dbs(s / "absent");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

TEST(ListRemoteDbsTest, UnreadableFoldersAreLoggedAndPassedOver) {
  qx::testing::TempDir dir;
  const fs::path s = dir.path();
  make_file(s / "host-a" / "dev-1" / "sync.db", 10);
  make_file(s / "host-b" / "dev-2" / "sync.db", 10);
  make_file(s / "host-c" / "dev-3" / "sync.db", 10);
  // The tree is opened first so that the unprivileged run can reach it; only then are two folders
  // closed. Root could read them regardless of their mode, hence the unprivileged run.
  testing::open_to_all(s);
  fs::permissions(s / "host-b", fs::perms::none);
  fs::permissions(s / "host-c" / "dev-3", fs::perms::none);
  std::string out = testing::run_unprivileged([&] {
    log::Capture capture;
    std::string text;
    auto found = list_remote_dbs(s);
    if (!found) return std::string("error");
    for (const auto& db : *found) text += db.device_id + ";";
    for (const auto& m : capture.messages(kDiscoveryTarget, log::Level::kWarn)) text += "\n" + m;
    return text;
  });
  // Access is given back before the checks, so the temporary folder can be removed whatever their
  // outcome.
  fs::permissions(s / "host-b", fs::perms::all);
  fs::permissions(s / "host-c" / "dev-3", fs::perms::all);
  EXPECT_NE(out.find("dev-1;"), std::string::npos) << out;
  EXPECT_EQ(out.find("dev-2;"), std::string::npos) << out;
  EXPECT_NE(out.find("list_remote_dbs: cannot read host dir " + quoted_path(s / "host-b") + ": "),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find("list_remote_dbs: cannot read device dir " + quoted_path(s / "host-c" / "dev-3")),
      std::string::npos)
      << out;

  // A base that cannot be listed is an error.
  fs::permissions(s, fs::perms::owner_all);
  std::string base = testing::run_unprivileged(
      [&] { return std::string(list_remote_dbs(s).has_value() ? "listed" : "error"); });
  testing::open_to_all(s);
  EXPECT_EQ(base, "error");
}

TEST(FindRemotesTest, TwoLevelWalkFiltersOwnDeviceAndPaths) {
  qx::testing::TempDir dir;
  const fs::path s = dir.path() / "sync";
  make_file(s / "dev-2" / "sync.db", 5);
  make_file(s / "dev-2" / "old.db", 9);
  // This walk goes by name alone, so a directory called archive.db is selected, unlike in
  // list_remote_dbs.
  fs::create_directories(s / "dev-3" / "archive.db");
  make_file(s / "me-1" / "sync.db");
  // The own id is matched anywhere in the path, so xme-1y is left out along with me-1.
  make_file(s / "xme-1y" / "sync.db");
  make_file(s / ".hidden" / "sync.db");
  make_file(s / "dev-4" / "SYNC.DB");

  auto all = find_remotes(s, "me-1", std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(paths_of(all->selected),
            (std::vector<fs::path>{s / "dev-2" / "old.db", s / "dev-3" / "archive.db"}));
  ASSERT_EQ(all->skipped.size(), 1u);
  EXPECT_EQ(all->skipped[0].db.path, s / "dev-2" / "sync.db");
  EXPECT_EQ(all->skipped[0].reason,
            "duplicate device_id dev-2; kept larger " + (s / "dev-2" / "old.db").string());
  // The host name is taken from the folder above the device folder, which in this layout is the
  // sync folder itself.
  EXPECT_EQ(all->selected[0].hostname, "sync");

  // The path filter comes before the choice by size: sync.db with 5 bytes is selected although
  // old.db has 9.
  auto one = find_remotes(s, "me-1", s / "dev-2" / "sync.db");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(paths_of(one->selected), (std::vector<fs::path>{s / "dev-2" / "sync.db"}));
  // A folder as filter lets both of its files through, one selected and the other skipped as a
  // duplicate, so the sum is 2.
  auto folder = find_remotes(s, "me-1", s / "dev-2");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->selected.size() + folder->skipped.size(), 2u);
  // An empty own id is in every path.
  EXPECT_TRUE(find_remotes(s, "", std::nullopt)->selected.empty());
  EXPECT_FALSE(find_remotes(dir / "absent", "me", std::nullopt).has_value());
}

TEST(PickLargestPerDeviceTest, KeepsTheLargestAndLogsTheOthers) {
  const fs::path s = "/s";
  // dev-1 appears under two hosts, and 200 bytes beat 100. The selected entries keep their input
  // order.
  std::vector<RemoteDb> dbs = {
      {"host-a", "dev-1", s / "host-a" / "dev-1" / "sync.db", 100},
      {"host-b", "dev-1", s / "host-b" / "dev-1" / "sync.db", 200},
      {"host-c", "dev-2", s / "host-c" / "dev-2" / "sync.db", 7},
  };
  log::Capture capture;
  PickedRemotes picked = pick_largest_per_device(dbs);
  EXPECT_EQ(paths_of(picked.selected), (std::vector<fs::path>{dbs[1].path, dbs[2].path}));
  ASSERT_EQ(picked.skipped.size(), 1u);
  EXPECT_EQ(picked.skipped[0].reason,
            "duplicate device_id dev-1; kept larger /s/host-b/dev-1/sync.db");
  EXPECT_EQ(capture.messages(kDiscoveryTarget, log::Level::kWarn),
            std::vector<std::string>{
                "device_id dev-1 appears under 2 folders; using largest "
                "/s/host-b/dev-1/sync.db (200 bytes), skipping: [\"/s/host-a/dev-1/sync.db (100 "
                "bytes)\"]"});
}

TEST(PickBestDbTest, SizeThenPathAndTestDbBesideSyncDb) {
  struct Case {
    const char* name;
    std::vector<DbCandidate> candidates;
    // An index into candidates, not a path; no value when there are no candidates.
    std::optional<size_t> best;
  };
  // A test.db loses to a sync.db in the same folder even at 900 bytes against 1, but competes
  // normally elsewhere. In the last case a plain text comparison would put "/a-b" first, because
  // '-' sorts before '/'; comparing by component puts "a" first.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"largest", {{"/a/x.db", 1}, {"/b/x.db", 3}, {"/c/x.db", 2}}, 1},
      {"equal sizes: smaller path", {{"/b/x.db", 3}, {"/a/x.db", 3}}, 1},
      {"test.db beside sync.db", {{"/d/test.db", 900}, {"/d/sync.db", 1}}, 1},
      {"test.db alone", {{"/d/test.db", 900}}, 0},
      {"test.db in another folder", {{"/e/test.db", 900}, {"/d/sync.db", 1}}, 0},
      {"component order", {{"/a-b/x.db", 5}, {"/a/x.db", 5}}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_best_db(c.candidates), c.best) << c.name;
}

TEST(HostDbFilesTest, TakesDatabasesOfSubfoldersHiddenOnesIncluded) {
  qx::testing::TempDir dir;
  // Only files exactly one folder below the host count: top.db is too high, deep/x.db too low, and
  // folder.db is a directory. Dot folders are included, unlike in the two walks.
  const fs::path h = dir / "host";
  make_file(h / "dev-1" / "sync.db");
  make_file(h / ".trash" / "sync.db");
  make_file(h / "top.db");
  fs::create_directories(h / "dev-1" / "folder.db");
  make_file(h / "dev-1" / "deep" / "x.db");
  std::vector<fs::path> found;
  for (const auto& e : list_host_db_files(h)) found.push_back(e.path());
  // Directory iteration has no fixed order, so the paths are sorted before they are compared.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{h / ".trash" / "sync.db", h / "dev-1" / "sync.db"}));
}

TEST(RemoteDbFromPathTest, NamesFromTheFolders) {
  qx::testing::TempDir dir;
  make_file(dir / "h" / "d" / "x.db", 12);
  auto db = remote_db_from_path(dir / "h" / "d" / "x.db");
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->hostname, "h");
  EXPECT_EQ(db->device_id, "d");
  EXPECT_EQ(db->size, 12u);
  // A file that doesn't exist still gives a result, with size 0; only the names must be
  // obtainable.
  EXPECT_EQ(remote_db_from_path(dir / "h" / "gone.db")->size, 0u);
  // A bare file name has no folders to take the names from, and a folder name that isn't UTF-8 is
  // refused too.
  EXPECT_FALSE(remote_db_from_path("x.db").has_value());
  EXPECT_FALSE(remote_db_from_path(dir / "\xff" / "x.db").has_value());
}

TEST(PathOrderTest, ComparesComponentsAsBytes) {
  EXPECT_TRUE(path_less("/s/a/x", "/s/a-b/x"));
  EXPECT_FALSE(path_less("/s/a-b/x", "/s/a/x"));
  // A path that is the beginning of another sorts first.
  EXPECT_TRUE(path_less("/s/a", "/s/a/b"));
  // Bytes compare as unsigned: 0xC3 is above 'z' (0x7A), where a signed char would be negative and
  // reverse the order.
  EXPECT_TRUE(path_less("/s/z", "/s/\xc3\xa9"));
  // A byte that isn't valid UTF-8 is shown as the replacement character, so the result can differ
  // from the real path and suits display only.
  EXPECT_EQ(display_path("/s/\xff"
                         "a"),
            "/s/\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(quoted_path(R"(/s/a"b\c)"), R"("/s/a\"b\\c")");
}

}  // namespace
}  // namespace qx::sync::engine
