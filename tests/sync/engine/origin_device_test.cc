// The device of origin of pulled buckets: which folders of the sync folder hold a device's
// database, when a found bucket of another device is taken over or kept apart, the warnings
// that name both devices and the ways out, and the same finding for the status report.
#include "sync/engine/origin_device.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "sync/engine/destination.h"
#include "sync/engine/sync.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/engine/sync_files.h"
#include "tests/sync/engine/sync_support.h"

namespace qx::sync::engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;

using Paths = std::vector<fs::path>;

// Checks how a pulled bucket's recorded device decides whether a peer may write to it.
// DeviceFolders tells which folders still hold a device's database; check_origin compares the
// recorded device with the peer and uses those folders to choose between going on and keeping the
// two apart. The kept-apart findings are then turned into warning lines, and kept_apart_in_folder
// reaches the same lines from a map of server buckets. The folder trees are real files in a
// temporary directory, but only their names and places matter here.
Bucket pulled(std::string id, Json data) {
  Bucket b = bucket(std::move(id), "laptop");
  b.data = std::move(data);
  return b;
}

TEST(DeviceFoldersTest, BothLayoutsAndOnlyFoldersThatHoldADatabase) {
  qx::testing::TempDir dir;
  const fs::path s = dir / "sync";
  // dev-a has a database in both layouts, directly below the sync folder and below a host folder.
  // Both folders are expected, the direct one first.
  make_file(s / "dev-a" / "sync.db", 10);
  make_file(s / "host" / "dev-a" / "test.db", 10);
  make_file(s / "host" / "dev-b" / "sync.db", 10);
  make_file(s / "host" / "dev-c" / "sync.db.damaged-20250101T000000.000000000Z", 10);
  make_file(s / "host" / "dev-c" / "notes.txt", 10);
  // Folders whose name starts with a dot are passed over at either level, so neither dev-d nor
  // .trash counts as a device.
  make_file(s / ".stversions" / "dev-d" / "sync.db", 10);
  make_file(s / "host" / ".trash" / "sync.db", 10);
  // A directory with a database's name is not a database, so dev-e ends up with no folder.
  fs::create_directories(s / "dev-e" / "archive.db");
  make_file(s / "sync.db", 10);
  DeviceFolders folders(s);
  const std::pair<const char*, Paths> cases[] = {
      {"dev-a", {s / "dev-a", s / "host" / "dev-a"}},
      {"dev-b", {s / "host" / "dev-b"}},
      {"dev-c", {}},  // a set-aside file is no database
      {"dev-d", {}},
      {".trash", {}},
      {"dev-e", {}},
      {"host", {}},
      {"sync", {}},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(folders.of(id), want) << id;
  // A sync folder that doesn't exist gives empty answers rather than an error.
  DeviceFolders missing(dir / "nowhere");
  EXPECT_TRUE(missing.of("dev-a").empty());
}

TEST(CheckOriginTest, RecordedDeviceDecidesByItsFolders) {
  qx::testing::TempDir dir;
  const fs::path s = dir / "sync";
  make_file(s / "laptop" / "dev-1" / "sync.db", 10);
  DeviceFolders folders(s);
  // The peer holds a pointer to folders, so folders has to outlive it.
  const PeerOrigin peer{"dev-2", s / "laptop" / "dev-2", &folders};
  // Without a folder listing there is no way to tell that the recorded device is gone, so the
  // bucket must be kept apart.
  const PeerOrigin unknown_folders{"dev-2", s / "laptop" / "dev-2", nullptr};
  const std::string key(kOriginDeviceKey);
  struct Case {
    const char* name;
    Json data;
    const PeerOrigin* peer;
    // No value means the peer may go on; an empty list means kept apart with no folder to name.
    std::optional<Paths> kept;  // the folders of the recorded device when kept apart
  };
  // Only a text that names another device can keep the peer out. dev-1 still has a folder, so it
  // does; dev-9 has none, so dev-2 takes over, unless the folders are unknown, as in the last
  // case.
  const Case cases[] = {
      {"no record", Json{{"$qx.sync.origin", "laptop"}}, &peer, std::nullopt},
      {"not a text", Json{{key, 7}}, &peer, std::nullopt},
      {"the peer's own", Json{{key, "dev-2"}}, &peer, std::nullopt},
      {"another device with a folder", Json{{key, "dev-1"}}, &peer, Paths{s / "laptop" / "dev-1"}},
      {"another device gone", Json{{key, "dev-9"}}, &peer, std::nullopt},
      {"folders unknown", Json{{key, "dev-9"}}, &unknown_folders, Paths{}},
  };
  for (const auto& c : cases) {
    auto verdict = check_origin(pulled("w-synced-from-laptop", c.data), *c.peer, "laptop");
    ASSERT_EQ(verdict.has_value(), c.kept.has_value()) << c.name;
    if (!verdict) continue;
    EXPECT_EQ(verdict->kind, KeptApart::Kind::kOtherDevice) << c.name;
    EXPECT_EQ(verdict->bucket_id, "w-synced-from-laptop") << c.name;
    EXPECT_EQ(verdict->host, "laptop") << c.name;
    EXPECT_EQ(verdict->recorded_folders, *c.kept) << c.name;
  }
  // The capture starts after the table, whose dev-9 case takes the same path, so exactly one line
  // is expected here.
  log::Capture capture;
  EXPECT_FALSE(check_origin(pulled("w-synced-from-laptop", Json{{key, "dev-9"}}), peer, "laptop"));
  EXPECT_EQ(capture.messages(kSyncTarget, log::Level::kInfo),
            std::vector<std::string>{"   \u21aa Device dev-9 has no database left in the sync "
                                     "folder: device dev-2 (" +
                                     (s / "laptop" / "dev-2").string() +
                                     ") continues its history in 'w-synced-from-laptop'"});
}

TEST(KeptApartWarningsTest, OneLinePerRecordedDeviceWithTheWaysOut) {
  const PeerOrigin peer{"dev-2", "/s/laptop/dev-2", nullptr};
  using K = KeptApart::Kind;
  // Five findings give three lines, grouped by kind and recorded device in order of first
  // appearance: dev-1 with buckets a and b, this device's own history with two buckets, then dev-3
  // with one.
  const std::vector<KeptApart> kept = {
      {K::kOtherDevice, "a-synced-from-laptop", "laptop", "dev-1", {"/s/dev-1", "/s/laptop/dev-1"}},
      {K::kOwnHistory, "mine", "laptop", "", {}},
      {K::kOtherDevice, "b-synced-from-laptop", "laptop", "dev-1", {"/s/dev-1", "/s/laptop/dev-1"}},
      {K::kOtherDevice, "c-synced-from-laptop", "laptop", "dev-3", {"/s/laptop/dev-3"}},
      {K::kOwnHistory, "also-mine", "laptop", "", {}},
  };
  const auto lines = kept_apart_warnings(peer, kept);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "Buckets 'a-synced-from-laptop', 'b-synced-from-laptop' hold the history of device "
            "dev-1 (/s/dev-1 and /s/laptop/dev-1) and device dev-2 (/s/laptop/dev-2) has the same "
            "host name 'laptop': refusing to mix the two histories, so device dev-2's events are "
            "not imported there. If device dev-1 is gone (this host was reinstalled under a new "
            "device id), remove /s/dev-1 and /s/laptop/dev-1 from the sync folder: the next pass "
            "takes device dev-2 as its successor and merges its history. If both devices are in "
            "use, rename one host");
  // An own-history finding records no other device, so the folder to remove is the peer's, whereas
  // the line for dev-1 names the recorded device's folders.
  EXPECT_EQ(lines[1],
            "Buckets 'mine', 'also-mine' have the ids and creation times of this device's own "
            "buckets: the folder /s/laptop/dev-2 of device dev-2 is a copy of this device's own "
            "under another device id; refusing to import this device's history again. If it is "
            "this device's earlier folder (a reinstall gave this device a new device id), remove "
            "/s/laptop/dev-2 from the sync folder");
  // A group with a single bucket switches to the singular wording.
  EXPECT_EQ(lines[2].rfind("Bucket 'c-synced-from-laptop' holds the history of device dev-3 "
                           "(/s/laptop/dev-3)",
                           0),
            0u)
      << lines[2];
  EXPECT_TRUE(kept_apart_warnings(peer, {}).empty());
}

TEST(KeptApartInFolderTest, ServerBucketsOfAnotherDeviceThatStillHasAFolder) {
  qx::testing::TempDir dir;
  const fs::path s = dir / "sync";
  make_file(s / "laptop" / "dev-1" / "sync.db", 10);
  const fs::path db = s / "laptop" / "dev-2" / "sync.db";
  make_file(db, 10);
  const std::string key(kOriginDeviceKey);
  datastore::BucketMap server;
  // The origin is spelt "Laptop" here but the host asked for is "laptop"; the bucket is still
  // found.
  server["w-synced-from-laptop"] =
      pulled("w-synced-from-laptop", Json{{"$qx.sync.origin", "Laptop"}, {key, "dev-1"}});
  // dev-9 has no folder left, so this bucket could be taken over and earns no warning.
  server["v-synced-from-laptop"] =
      pulled("v-synced-from-laptop", Json{{"$qx.sync.origin", "laptop"}, {key, "dev-9"}});
  // This history belongs to dev-2 itself, so for that peer there is nothing to report.
  server["u-synced-from-laptop"] =
      pulled("u-synced-from-laptop", Json{{"$qx.sync.origin", "laptop"}, {key, "dev-2"}});
  // A plain bucket with no recorded device shares the source's name; it must not be taken for the
  // pulled copy.
  server["w"] = bucket("w");
  const std::vector<std::string> names = {"w", "v", "u"};
  DeviceFolders folders(s);
  struct Case {
    const char* name;
    std::string device, host;
    std::vector<std::string> buckets;
    size_t lines;
  };
  // With dev-2 as peer and all three names, only w gives a line: v's device is gone and u is the
  // peer's own. Changing the device, host or bucket name removes that one reason, so the other
  // cases expect none.
  const Case cases[] = {
      {"another device's history, its folder left", "dev-2", "laptop", names, 1},
      {"the peer's own history", "dev-1", "laptop", {"w"}, 0},
      {"another host name", "dev-2", "desktop", names, 0},
      {"no bucket of that name", "dev-2", "laptop", {"x"}, 0},
  };
  for (const auto& c : cases) {
    auto lines = kept_apart_in_folder(server, c.device, db, c.host, c.buckets, folders);
    ASSERT_EQ(lines.size(), c.lines) << c.name;
    if (c.lines == 0) continue;
    // The peer's folder in the text is the parent of the database path that was passed in.
    EXPECT_EQ(lines[0].rfind("Bucket 'w-synced-from-laptop' holds the history of device dev-1 (" +
                                 (s / "laptop" / "dev-1").string() + ") and device dev-2 (" +
                                 db.parent_path().string() + ")",
                             0),
              0u)
        << lines[0];
  }
}

}  // namespace
}  // namespace qx::sync::engine
