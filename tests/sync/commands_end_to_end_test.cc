// qx-sync's commands end to end through real qx-servers: the 2-level sync, list, status, the
// legacy clean-up (also killed during its VACUUM) and dedupe. Skipped (with the reason) when no
// qx-server program is built or named by QX_SERVER_BINARY.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sync/cleanup.h"
#include "tests/support/files.h"
#include "tests/support/sqlite_db.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/devices.h"

namespace qx::sync {
namespace {

namespace fs = std::filesystem;
using qx::testing::SqliteDb;
using qx::testing::SqliteStatement;
using testing::Device;
using testing::Devices;
using testing::ProgramRun;

using Files = std::map<fs::path, std::string>;

// Every file under `dir` with its bytes, except those under `skip` folders.
Files files_under(const fs::path& dir, const std::vector<fs::path>& skip) {
  Files out;
  // The iterator is advanced by hand because leaving a folder out needs the iterator itself. A
  // `skip` entry must be spelled as the iterator builds it, from `dir` downwards, since paths are
  // compared as text and not resolved.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (std::find(skip.begin(), skip.end(), it->path()) != skip.end()) {
      // Without this the loop would pass over the folder's own entry but still walk into it.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[it->path()] = testing::read_file(it->path());
  }
  return out;
}

// The files added, removed or changed from `before` to `after`.
std::vector<std::string> changed(const Files& before, const Files& after) {
  // The first loop finds what was removed or changed, the second what was added, so an empty
  // result means equal sets of files with equal bytes.
  std::vector<std::string> out;
  for (const auto& [path, bytes] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      out.push_back("removed " + path.string());
    } else if (it->second != bytes) {
      out.push_back("changed " + path.string());
    }
  }
  for (const auto& [path, bytes] : after) {
    if (!before.count(path)) out.push_back("added " + path.string());
  }
  return out;
}

// The default flags leave out SQLITE_OPEN_CREATE, so a wrong path fails the test rather than
// making an empty database. The busy timeout lets a statement wait up to 5 s for a lock held by
// another process.
SqliteDb open_db(const fs::path& db, int flags = SQLITE_OPEN_READWRITE) {
  SqliteDb c(db, flags);
  EXPECT_TRUE(c) << db << ": " << c.error();
  c.set_busy_timeout(5000);
  return c;
}

// Adds a bucket with `events` events to a staging database, as an older program version left
// them: 10 s apart from 1 600 000 000 s, each data padded with `pad` random bytes (hex).
void add_legacy_bucket(const fs::path& db, const std::string& name, const std::string& host,
                       int64_t events, int64_t pad = 0) {
  SqliteDb c = open_db(db);
  SqliteStatement b(
      c,
      "INSERT INTO buckets(name, type, client, hostname, created) VALUES (?1, 'currentwindow', "
      "'test-watcher', ?2, '2020-09-13T12:26:40+00:00')");
  ASSERT_TRUE(b) << c.error();
  ASSERT_TRUE(b.bind(1, std::string_view(name)));
  ASSERT_TRUE(b.bind(2, std::string_view(host)));
  ASSERT_TRUE(b.run()) << c.error();
  // The recursive part counts x from 0 to ?2 - 1, and the times are in nanoseconds: x = 2 starts
  // at 1 600 000 020 s and ends 5 s later. hex() doubles the padding, so a pad of 100 gives 200
  // characters, and randomblob() returns one byte even for 0. The first row does not depend on ?2,
  // so at least one event is inserted.
  SqliteStatement e(
      c,
      "INSERT INTO events(bucketrow, starttime, endtime, data) "
      "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x + 1 < ?2) "
      "SELECT ?1, 1600000000000000000 + x * 10000000000, 1600000005000000000 + x * 10000000000, "
      "printf('{\"app\":\"legacy\",\"n\":%d,\"pad\":\"%s\"}', x, hex(randomblob(?3))) FROM n");
  ASSERT_TRUE(e) << c.error();
  // The last rowid is still the new bucket's here; it has to be read before the events are
  // inserted, since those move it on.
  ASSERT_TRUE(e.bind(1, c.last_insert_rowid()));
  ASSERT_TRUE(e.bind(2, events));
  ASSERT_TRUE(e.bind(3, pad));
  ASSERT_TRUE(e.run()) << c.error();
}

std::set<std::string> bucket_names(const fs::path& db) {
  std::set<std::string> out;
  SqliteDb c = open_db(db, SQLITE_OPEN_READONLY);
  SqliteStatement st(c, "SELECT name FROM buckets");
  while (st.step() == SQLITE_ROW) out.emplace(st.column_text(0));
  return out;
}

bool marker_pending(const fs::path& db) {
  // Opened directly and not through open_db, because the test polls this while another process is
  // writing: a failed open, a busy database or an absent marker simply reads as "not pending" and
  // records no test failure.
  SqliteDb c(db, SQLITE_OPEN_READONLY);
  if (!c) return false;
  SqliteStatement st(c, "SELECT 1 FROM key_value WHERE key = ?1");
  return st.bind(1, kVacuumPendingKey) && st.step() == SQLITE_ROW;
}

// The text with the test's folder, the server's port and the report's times written {dir},
// {port} and {time}.
std::string normalized(std::string text, const fs::path& dir, uint16_t port) {
  auto replace = [&](const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement is not itself searched again.
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  replace(dir.string(), "{dir}");
  // The port is replaced only next to the punctuation it is printed with. Replacing the bare
  // digits could also hit an event count, a size or part of a device id.
  replace(":" + std::to_string(port), ":{port}");
  replace("(" + std::to_string(port) + ")", "({port})");
  replace("-on-" + std::to_string(port), "-on-{port}");
  // The fraction of a second is required, so the times of the pass become {time} while event times
  // such as 2023-11-14T23:53:15+00:00, which are the same in each run, stay in the text and are
  // checked.
  static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+\+00:00)");
  return std::regex_replace(text, time, "{time}");
}

// The messages the program logged under `target`, without their time and level.
std::string logged(const std::string& output, const std::string& target) {
  std::string out;
  const std::string tag = "][" + target + "]: ";
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string_view line(output.data() + start, end - start);
    // A log line starts with "[" and has "][target]: " before its message. Lines of a printed
    // report, and messages logged under other targets, are left out.
    if (line.substr(0, 1) == "[") {
      if (size_t at = line.find(tag); at != std::string_view::npos) {
        out.append(line.substr(at + tag.size())).push_back('\n');
      }
    }
    start = end + 1;
  }
  return out;
}

// An event's identity for dedupe and comparisons: everything but its id.
std::string identity(models::Event e) {
  // The event was taken by value, so clearing the id does not touch the caller's copy.
  e.id.reset();
  return e.serialize();
}

std::multiset<std::string> identities(const std::optional<std::vector<models::Event>>& events) {
  // A multiset keeps repeats, so an event stored twice on one side and once on the other makes the
  // comparison fail. A missing list gives an empty set.
  std::multiset<std::string> out;
  if (events) {
    for (const auto& e : *events) out.insert(identity(e));
  }
  return out;
}

int64_t event_rows(const fs::path& db, const std::string& bucket) {
  SqliteDb c = open_db(db, SQLITE_OPEN_READONLY);
  SqliteStatement st(
      c,
      "SELECT count(*) FROM events JOIN buckets ON buckets.id = events.bucketrow WHERE name = ?1");
  // A failed query gives -1, apart from 0, which is what a bucket that is empty or does not exist
  // gives.
  if (!st.bind(1, std::string_view(bucket)) || st.step() != SQLITE_ROW) return -1;
  return st.column_int64(0);
}

// Common ground for the tests: a temporary folder, devices with servers that sync through one
// shared folder, and the device ids needed to find their staging files. The order of the members
// matters: devices_ is built on dir_ and sync_ is taken from devices_. A test calls read_ids()
// before staging(), whose at() throws for a host with no id recorded.
class DevicesTest : public ::testing::Test {
 protected:
  explicit DevicesTest(const std::vector<std::string>& hosts,
                       const std::vector<std::string>& ids = {})
      : devices_(dir_.path(), hosts, ids) {}

  void SetUp() override {
    if (!Devices::available()) {
      GTEST_SKIP() << "no qx-server program: build the qx-server target or set QX_SERVER_BINARY";
    }
    ASSERT_TRUE(devices_.started());
  }

  // The 3-level staging database of a device.
  fs::path staging(const Device& d) const { return sync_ / d.host / ids_.at(d.host) / "sync.db"; }

  void read_ids() {
    for (const auto& d : devices_) {
      ids_[d.host] = devices_.device_id(d);
      // An empty id would make staging() name a path one level too high, so the helper stops here.
      ASSERT_FALSE(ids_[d.host].empty()) << d.host;
    }
  }

  qx::testing::TempDir dir_;
  Devices devices_;
  const fs::path& sync_ = devices_.shared_sync_dir();
  std::map<std::string, std::string> ids_;
};

class ThreeDevicesTest : public DevicesTest {
 protected:
  // Fixed device ids keep the order of the sync folder's entries (and so of the status text).
  ThreeDevicesTest()
      : DevicesTest({"alpha", "bravo", "charlie"},
                    {"a1a1a1a1-0000-4000-8000-000000000001", "b2b2b2b2-0000-4000-8000-000000000002",
                     "c3c3c3c3-0000-4000-8000-000000000003"}) {}
};

class OneDeviceTest : public DevicesTest {
 protected:
  OneDeviceTest() : DevicesTest({"alpha"}) {}
};

// What `list` logs and `status` prints on alpha after the 2-level sync below, with {dir},
// {port} and {time} for the parts that change from run to run.
constexpr const char* kListText =
    R"(Found remotes: ["{dir}/shared/b2b2b2b2-0000-4000-8000-000000000002/sync.db"]
Buckets in QxClient(baseurl=Url { scheme: "http", cannot_be_a_base: false, username: "", password: None, host: Some(Ipv4(127.0.0.1)), port: Some({port}), path: "/", query: None, fragment: None }):
 - window_alpha
   eventcount: 510
 - window_bravo-synced-from-bravo
   eventcount: 11
 - window_charlie-synced-from-charlie
   eventcount: 12
Buckets in Datastore():
 - window_alpha
   eventcount: 510
Buckets in Datastore():
 - window_bravo
   eventcount: 11
)";

// `newest` is the end of the last event. For the 2-level database that is 1 700 001 000 + 10 × 499
// + 5 = 1 700 005 995 s, or 23:53:15. The 3-level database has 10 events because the later 500
// were not pushed to it, which is also why the two sizes differ and the warning appears. Sizes are
// compared literally, so a change to the staging schema or its page use alters this text.
constexpr const char* kStatusText = R"(qx-sync status
==============
sync dir: {dir}/shared
profile: testing
local hostname: alpha
device_id: a1a1a1a1-0000-4000-8000-000000000001
server: 127.0.0.1:{port}  reachable
daemon mode: push (pull=false, config: {dir}/alpha/data/quorvix-testing/qx-sync/config.toml — not present, default) — config-derived; see 'Last pass' below for the mode actually used, which wins if --mode was passed explicitly

Last pass
---------
started:  {time}
finished: {time}
mode:     both
peers:    2 imported, 0 skipped, 0 failed
events:   0 pulled, 510 pushed (510 total)
peers:
  bravo / b2b2b2b2-0000-4000-8000-000000000002  imported  +0 events
  charlie / c3c3c3c3-0000-4000-8000-000000000003  imported  +0 events
warnings:
  ! device_id a1a1a1a1-0000-4000-8000-000000000001 appears under 2 folders: {dir}/shared/a1a1a1a1-0000-4000-8000-000000000001/sync.db, alpha — pulling both can truncate history
pushed:
  window_alpha  +510 events

Entries:
  [own-staging  2-level] {dir}/shared/a1a1a1a1-0000-4000-8000-000000000001/sync.db  100.0 KB
    not pulled: own device_id, excluded from pull
    hostname (buckets): alpha
    buckets: 1  events: 510  newest: 2023-11-14T23:53:15+00:00
    imported locally: no
  [own-staging  3-level] {dir}/shared/alpha/a1a1a1a1-0000-4000-8000-000000000001/sync.db  44.0 KB
    not pulled: own device_id, excluded from pull
    hostname (buckets): alpha
    buckets: 1  events: 10  newest: 2023-11-14T22:14:55+00:00
    imported locally: no
  [peer         2-level] {dir}/shared/b2b2b2b2-0000-4000-8000-000000000002/sync.db  44.0 KB
    hostname (buckets): bravo
    buckets: 1  events: 11  newest: 2023-11-14T22:15:05+00:00
    imported locally: yes
  [peer         3-level] {dir}/shared/bravo/b2b2b2b2-0000-4000-8000-000000000002/sync.db  44.0 KB
    hostname (buckets): bravo
    buckets: 1  events: 11  newest: 2023-11-14T22:15:05+00:00
    imported locally: yes
  [peer         3-level] {dir}/shared/charlie/c3c3c3c3-0000-4000-8000-000000000003/sync.db  44.0 KB
    hostname (buckets): charlie
    buckets: 1  events: 12  newest: 2023-11-14T22:15:15+00:00
    imported locally: yes

Warnings:
  ! pull is off in {dir}/alpha/data/quorvix-testing/qx-sync/config.toml; peers below are visible but not imported by the daemon (set pull = true, or run `qx-sync sync`)
  ! sync folder has both 2-level ({device_id}/*.db) and 3-level ({hostname}/{device_id}/*.db) databases; new daemon pushes should use the 3-level host layout
  ! device_id a1a1a1a1-0000-4000-8000-000000000001 appears under 2 folders: {dir}/shared/a1a1a1a1-0000-4000-8000-000000000001/sync.db, alpha — pulling both can truncate history
  ! {dir}/shared/a1a1a1a1-0000-4000-8000-000000000001/sync.db (100.0 KB) is a 2-level staging db that is LARGER than its 3-level counterpart for device_id a1a1a1a1-0000-4000-8000-000000000001 — its history may not yet be fully present in the 3-level entry; do NOT delete until the sizes equalise
  ! device_id b2b2b2b2-0000-4000-8000-000000000002 appears under 2 folders: {dir}/shared/b2b2b2b2-0000-4000-8000-000000000002/sync.db, bravo — pulling both can truncate history
  ! {dir}/shared/b2b2b2b2-0000-4000-8000-000000000002/sync.db (44.0 KB) is an orphaned 2-level staging db — device_id b2b2b2b2-0000-4000-8000-000000000002 already has a larger 3-level entry; safe to delete (Syncthing will propagate the delete)
)";

// `sync --mode both` writes the 2-level staging database with first-hand buckets only, and a
// peer's 2-level pass takes the newer history from it; list and status show both layouts.
TEST_F(ThreeDevicesTest, SyncBothWritesTheTwoLevelLayoutThatPeersRead) {
  ASSERT_EQ(devices_.watch_and_sync(), "");
  // Needed before staging() and the 2-level path below, both of which are built from the device
  // ids.
  read_ids();
  const Device& a = devices_[0];
  const Device& b = devices_[1];
  std::vector<models::Event> later;
  for (int k = 0; k < 500; ++k) {
    // The 500 events reach alpha's server after the first round of syncs, so the 3-level databases
    // do not hold them and bravo can get them only from the 2-level one.
    later.push_back(testing::event_at(1'700'001'000 + 10 * k, 5, {{"app", "shell"}, {"n", k}}));
  }
  ASSERT_TRUE(devices_.insert(a, testing::watcher_bucket("window_alpha", "alpha"), later));

  ProgramRun both = devices_.sync(a, {"sync", "--mode", "both"});
  ASSERT_EQ(both.status, 0) << both.output;
  const fs::path two_level = sync_ / ids_["alpha"] / "sync.db";
  ASSERT_TRUE(fs::exists(two_level)) << both.output;
  // alpha's server also holds copies of bravo's and charlie's buckets; finding one name here shows
  // that copies are not exported again.
  EXPECT_EQ(bucket_names(two_level), std::set<std::string>{"window_alpha"});
  // The 2-level database is new, so it takes the whole history, 10 + 500; the 3-level one keeps
  // its 10, which shows that this mode leaves it alone.
  EXPECT_EQ(event_rows(two_level, "window_alpha"), 510);
  EXPECT_EQ(event_rows(staging(a), "window_alpha"), 10);

  ProgramRun pulled = devices_.sync(b, {"sync", "--mode", "both"});
  ASSERT_EQ(pulled.status, 0) << pulled.output;
  // Ids are given by each server and differ between them, so the events are compared without them.
  EXPECT_EQ(identities(devices_.events(b, "window_alpha-synced-from-alpha")),
            identities(devices_.events(a, "window_alpha")));
  // charlie has no 2-level database, so its earlier copy on bravo must come through the pass
  // unchanged.
  EXPECT_EQ(devices_.counts(b)["window_charlie-synced-from-charlie"], 12);

  ProgramRun list = devices_.sync(a, {"list"});
  ASSERT_EQ(list.status, 0) << list.output;
  EXPECT_EQ(normalized(logged(list.output, "qx_sync::sync"), dir_.path(), a.port()), kListText);

  ProgramRun status = devices_.sync(a, {"status"});
  ASSERT_EQ(status.status, 0) << status.output;
  // Log lines may stand before the report, so the comparison starts at its heading.
  const size_t head = status.output.find("qx-sync status\n");
  ASSERT_NE(head, std::string::npos) << status.output;
  EXPECT_EQ(normalized(status.output.substr(head), dir_.path(), a.port()), kStatusText);
}

// Buckets whose shapes meet each way dedupe reads pages: one timestamp for exactly a page, one
// more, and beyond a doubled limit; a second page; and two events that reach past the second
// page's end bound with one start and one data but different lengths (not duplicates).
TEST_F(OneDeviceTest, DedupeFindsDuplicatesOnEveryPageShapeAndKeepsTheLowestId) {
  const Device& a = devices_[0];
  // A first-hand bucket that dedupe must leave alone, both when it is named and when it is not.
  ASSERT_FALSE(devices_.watch(a, 3).empty());
  struct Case {
    std::string id;
    int64_t duplicates;
    std::vector<models::Event> events;
  };
  const auto same_time = [](int64_t n, int64_t distinct) {
    std::vector<models::Event> out;
    for (int64_t k = 0; k < n; ++k) {
      // The data repeats after `distinct` events: with 5000 and 4995, the events 4995 to 4999
      // carry n = 0 to 4 again, which makes 5 duplicates. One start time for the whole bucket
      // means that time alone cannot separate one page from the next.
      out.push_back(testing::event_at(1'700'000'000, 1, {{"n", k % distinct}}));
    }
    return out;
  };
  std::vector<Case> cases = {
      {"dd_5000-synced-from-remote", 5, same_time(5000, 4995)},
      {"dd_5001-synced-from-remote", 5, same_time(5001, 4996)},
      {"dd_6000-synced-from-remote", 5, same_time(6000, 5995)},
      {"dd_pages-synced-from-remote", 1, {}},
      {"dd_reach-synced-from-remote", 0, {}},
  };
  for (int64_t k = 0; k < 5000; ++k) {
    cases[3].events.push_back(testing::event_at(1'700'000'000 + k, 1, {{"n", k}}));
  }
  cases[3].events.push_back(cases[3].events.back());  // the two newest are equal
  // Far older than the others, this event makes 5002 in the bucket and lies beyond the first page
  // of 5000, so the reading has to go on after the duplicate was found.
  cases[3].events.push_back(testing::event_at(1'600'000'000, 1, {{"n", -1}}));
  for (int64_t k = 0; k < 5000; ++k) {
    cases[4].events.push_back(testing::event_at(1'700'001'000 + k, 1, {{"n", k}}));
  }
  // These two start before the 5000 others but end at 1 700 001 100 and 1 700 001 200, past the
  // first start of 1 700 001 000, so they overlap the range of the newer page. Their lengths of
  // 600 and 700 s keep them distinct, and the expected count is 0.
  cases[4].events.push_back(testing::event_at(1'700'000'500, 600, {{"n", -1}}));
  cases[4].events.push_back(testing::event_at(1'700'000'500, 700, {{"n", -1}}));

  std::map<std::string, std::map<std::string, int64_t>> lowest;  // bucket → identity → id
  std::string bucket_list, report;
  int64_t total = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(devices_.insert(a, testing::watcher_bucket(c.id, "remote"), c.events)) << c.id;
    auto stored = devices_.events(a, c.id);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), c.events.size()) << c.id;
    for (const auto& e : *stored) {
      // The server's order of events is not relied on: the first id seen is stored, and a smaller
      // one replaces it later.
      auto [it, fresh] = lowest[c.id].emplace(identity(e), *e.id);
      if (!fresh) it->second = std::min(it->second, *e.id);
    }
    // Checks the case itself before dedupe runs. For the first one, 4995 identities plus 5
    // duplicates must make 5000 events.
    EXPECT_EQ(lowest[c.id].size() + static_cast<size_t>(c.duplicates), c.events.size()) << c.id;
    bucket_list += (bucket_list.empty() ? "" : ",") + c.id;
    // A bucket without duplicates gets no line but still counts among the 5 in the total, which is
    // 5 + 5 + 5 + 1 = 16. The lines are searched for as one block, so the cases have to stand in
    // the order in which the program reports them, here also the order of their ids.
    if (c.duplicates > 0) {
      report += c.id + ": " + std::to_string(c.events.size()) + " event(s), " +
                std::to_string(c.duplicates) + " duplicate(s) [dry-run, not deleted]\n";
    }
    total += c.duplicates;
  }
  const auto before = devices_.counts(a);

  ProgramRun dry = devices_.sync(a, {"dedupe", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.output;
  EXPECT_NE(dry.output.find(report + "Total: " + std::to_string(total) +
                            " duplicate(s) found across 5 bucket(s) [dry-run, nothing deleted — "
                            "re-run without --dry-run to delete]\n"),
            std::string::npos)
      << dry.output;

  // Without --bucket a real run must refuse, although the dry run just before was allowed to look
  // at the same buckets.
  ProgramRun refused = devices_.sync(a, {"dedupe"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("Error: \"Refusing to delete from every -synced-from- bucket "
                                "without --bucket"),
            std::string::npos)
      << refused.output;
  // Naming a first-hand bucket is no error: it is skipped with a message and status 0.
  ProgramRun first_hand = devices_.sync(a, {"dedupe", "--bucket", "window_alpha"});
  EXPECT_EQ(first_hand.status, 0) << first_hand.output;
  EXPECT_NE(first_hand.output.find("--bucket window_alpha: not a -synced-from- bucket, skipping"),
            std::string::npos)
      << first_hand.output;
  // Neither the dry run, the refusal nor the skip may have deleted an event.
  EXPECT_EQ(devices_.counts(a), before);

  ProgramRun real = devices_.sync(a, {"dedupe", "--bucket", bucket_list});
  ASSERT_EQ(real.status, 0) << real.output;
  EXPECT_NE(real.output.find("Total: " + std::to_string(total) +
                             " duplicate(s) deleted across 5 bucket(s)\n"),
            std::string::npos)
      << real.output;
  for (const auto& c : cases) {
    auto stored = devices_.events(a, c.id);
    ASSERT_TRUE(stored);
    std::map<std::string, int64_t> kept;
    for (const auto& e : *stored) kept.emplace(identity(e), *e.id);
    // emplace keeps one entry for each identity, so the sizes differ as soon as one duplicate is
    // left.
    EXPECT_EQ(stored->size(), kept.size()) << c.id << ": duplicates left";
    // Equal maps show two things: no distinct event was lost, and the survivor of each group is
    // the one with the lowest id.
    EXPECT_EQ(kept, lowest[c.id]) << c.id;
  }
  EXPECT_EQ(devices_.counts(a)["window_alpha"], before.at("window_alpha"));
  ProgramRun again = devices_.sync(a, {"dedupe", "--dry-run"});
  EXPECT_NE(again.output.find("No duplicates found in 5 bucket(s)\n"), std::string::npos)
      << again.output;
}

// This device's staging database holds copies of peers' buckets, as older versions wrote them;
// so does a peer's. The dry run changes no byte; the real run deletes only this device's
// re-exported buckets, and no file of a peer changes.
TEST_F(ThreeDevicesTest, CleanLegacyPrunesOnlyThisDevicesReExportedBuckets) {
  ASSERT_EQ(devices_.watch_and_sync(), "");
  read_ids();
  const fs::path own = staging(devices_[0]);
  add_legacy_bucket(own, "window_bravo-synced-from-bravo", "bravo", 40);
  add_legacy_bucket(own, "afk_charlie-synced-from-charlie", "charlie", 7);
  // A bucket of alpha's own, without "-synced-from-" in its name: it must survive and be absent
  // from the listing, whose sum is 40 + 7 = 47.
  add_legacy_bucket(own, "afk_alpha", "alpha", 5);
  const fs::path peer = staging(devices_[1]);
  add_legacy_bucket(peer, "window_alpha-synced-from-alpha", "alpha", 9);
  // The first snapshot covers the whole folder for the dry run. The second leaves out alpha, whose
  // database the real run is meant to change, so it can be compared after that run too.
  const auto before = files_under(sync_, {});
  const auto peers_before = files_under(sync_, {sync_ / "alpha"});
  const auto server_before = devices_.counts(devices_[0]);

  // Measured after the buckets were added and before a run can shrink the file, since the report
  // gives this size as the one before pruning.
  const std::string own_size = format_size(fs::file_size(own));
  const std::string listing = "\nLegacy cleanup\n  " + own.string() + " (own staging, " + own_size +
                              ")\n"
                              "    window_bravo-synced-from-bravo  40 events\n"
                              "    afk_charlie-synced-from-charlie  7 events\n"
                              "  2 re-exported buckets, 47 events in 1 db(s).\n";
  ProgramRun dry = devices_.sync(devices_[0], {"status", "--clean-legacy", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.output;
  EXPECT_NE(dry.output.find(listing + "  dry run: nothing changed. Re-run without --dry-run to "
                                      "delete them."),
            std::string::npos)
      << dry.output;
  EXPECT_EQ(changed(before, files_under(sync_, {})), std::vector<std::string>{});

  ProgramRun real = devices_.sync(devices_[0], {"status", "--clean-legacy"});
  ASSERT_EQ(real.status, 0) << real.output;
  EXPECT_NE(real.output.find(listing + "  pruned 2 buckets (47 events) from " + own.string() +
                             ": " + own_size + " → "),
            std::string::npos)
      << real.output;
  EXPECT_EQ(bucket_names(own), (std::set<std::string>{"window_alpha", "afk_alpha"}));
  EXPECT_EQ(event_rows(own, "afk_alpha"), 5);
  // The marker is gone, so the VACUUM after the deletions ran to its end.
  EXPECT_FALSE(marker_pending(own));
  EXPECT_EQ(changed(peers_before, files_under(sync_, {sync_ / "alpha"})),
            std::vector<std::string>{});
  EXPECT_EQ(event_rows(peer, "window_alpha-synced-from-alpha"), 9);
  EXPECT_EQ(devices_.counts(devices_[0]), server_before);

  // A further run shows how the peer's copies are treated: they are reported with a note that
  // their owner must prune them, while this device's own database is no longer mentioned and
  // nothing is left to delete.
  ProgramRun status = devices_.sync(devices_[0], {"status", "--clean-legacy"});
  ASSERT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find(peer.string() + " still contains re-exported …-synced-from-… "
                                               "buckets; only its owning device can prune it\n"),
            std::string::npos)
      << status.output;
  EXPECT_EQ(status.output.find(own.string() + " still contains"), std::string::npos)
      << status.output;
  EXPECT_NE(status.output.find("\nLegacy cleanup\n  no other own staging db holds re-exported "
                               "…-synced-from-… buckets\n"),
            std::string::npos)
      << status.output;
}

// The clean-up killed while its VACUUM runs leaves the deletions committed and the marker in
// place; the next run lists the file as reclaimable and finishes the VACUUM.
TEST_F(OneDeviceTest, CleanLegacyKilledDuringItsVacuumIsFinishedByTheNextRun) {
  const Device& a = devices_[0];
  ASSERT_FALSE(devices_.watch(a, 3).empty());
  ASSERT_EQ(devices_.sync(a, {"sync"}).status, 0);
  read_ids();
  const fs::path own = staging(a);
  // Large enough that the VACUUM takes a good part of a second.
  add_legacy_bucket(own, "afk_alpha", "alpha", 150'000, 100);
  add_legacy_bucket(own, "window_bravo-synced-from-bravo", "bravo", 100'000, 100);
  // Taken with both large buckets in place; the comparison after the second run shows that the
  // space was really given back.
  const uint64_t size_before = fs::file_size(own);

  // A reader that stays on the file as it was (as a daemon's or the folder tool's might), so the
  // clean-up's deletions stay in the -wal file instead of being checkpointed into the database.
  SqliteDb reader = open_db(own, SQLITE_OPEN_READONLY);
  // BEGIN alone takes no snapshot in SQLite; the query that follows starts the read. It sees 3
  // buckets: window_alpha and the two just added.
  ASSERT_EQ(reader.exec("BEGIN"), SQLITE_OK) << reader.error();
  ASSERT_EQ(reader.query_int64("SELECT count(*) FROM buckets").value_or(-1), 3);

  const fs::path out = dir_ / "clean.out";
  const pid_t pid = devices_.start_sync(a, {"status", "--clean-legacy"}, out);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    // The marker is the sign that the deletions are done and the VACUUM is due. Polling each
    // millisecond brings the kill close to the VACUUM's start.
    seen = marker_pending(own);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  ProgramRun killed = testing::wait_program(pid, out, std::chrono::seconds(10));
  // The reader must let go of its snapshot before the second run, whose VACUUM needs the database
  // to itself. It comes ahead of the checks on the kill, so it happens even if one of them ends
  // the test.
  ASSERT_EQ(reader.exec("COMMIT"), SQLITE_OK) << reader.error();
  ASSERT_TRUE(seen) << killed.output;
  // Together these tell a real interruption from a kill that came too late: -1 means that the
  // program did not exit by itself, and the marker still being there means that the VACUUM was not
  // completed.
  ASSERT_EQ(killed.status, -1) << "the clean-up ended before it was killed\n" << killed.output;
  ASSERT_TRUE(marker_pending(own)) << "the VACUUM had finished";
  EXPECT_EQ(bucket_names(own), (std::set<std::string>{"window_alpha", "afk_alpha"}));
  EXPECT_EQ(open_db(own, SQLITE_OPEN_READONLY).query_text("PRAGMA integrity_check").value_or(""),
            "ok");

  ProgramRun rerun = devices_.sync(a, {"status", "--clean-legacy"});
  ASSERT_EQ(rerun.status, 0) << rerun.output;
  // The buckets were deleted by the killed run, so this one finds 0 to prune. It still lists the
  // database, because the marker says that space is waiting to be reclaimed.
  EXPECT_NE(rerun.output.find("is reclaimable by VACUUM (an earlier run did not finish)\n"
                              "  0 re-exported buckets, 0 events in 1 db(s).\n"
                              "  pruned 0 buckets (0 events) from " +
                              own.string() + ": "),
            std::string::npos)
      << rerun.output;
  EXPECT_FALSE(marker_pending(own));
  // Of about 250 000 padded events 150 000 remain, roughly 60 % of the size, so a finished VACUUM
  // falls well below three quarters. Deleting without it would leave the pages in the file.
  EXPECT_LT(fs::file_size(own), size_before * 3 / 4);
  EXPECT_EQ(event_rows(own, "afk_alpha"), 150'000);
}

// A staging folder holding both an older program's test.db and sync.db (a folder tool's
// placeholder, say): the pass uses sync.db, says so and that test.db is the larger, and leaves
// test.db as it was.
TEST_F(OneDeviceTest, AStagingFolderWithTestDbBesideSyncDbKeepsTestDbAndWarns) {
  const Device& a = devices_[0];
  const std::string bucket = devices_.watch(a, 3);
  ASSERT_FALSE(bucket.empty());
  ASSERT_EQ(devices_.sync(a, {"sync"}).status, 0);
  read_ids();
  const fs::path own = staging(a);
  const fs::path legacy = own.parent_path() / "test.db";
  // A copy of sync.db with 8192 bytes added, so it is the larger file by a known amount and the
  // warning about the sizes must appear.
  const std::string legacy_bytes = testing::read_file(own) + std::string(8192, 'x');
  qx::testing::write_file(legacy, legacy_bytes);
  // Both values are read before the second pass: the warning quotes the size that sync.db had when
  // the pass began, and the pass then adds to it.
  const uint64_t staging_size = fs::file_size(own);
  const int64_t staged = event_rows(own, bucket);
  ASSERT_EQ(staged, 3);

  // Five more events, which the pass writes into sync.db.
  ASSERT_FALSE(devices_.watch(a, 5).empty());
  ProgramRun r = devices_.sync(a, {"sync"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(testing::output_has(
      r, "Both " + own.string() + " and " + legacy.string() +
             " exist; using sync.db and leaving test.db and its sidecars untouched for manual "
             "inspection"))
      << r.output;
  EXPECT_TRUE(testing::output_has(
      r, "test.db is larger than sync.db (" + std::to_string(legacy_bytes.size()) + " vs " +
             std::to_string(staging_size) +
             " bytes); if sync.db is a placeholder, checkpoint and reconcile test.db manually "
             "before deleting it"))
      << r.output;
  EXPECT_EQ(testing::read_file(legacy), legacy_bytes);
  // 3 + 5 = 8 rows show that the pass wrote to sync.db and did not switch to the larger test.db,
  // whose bytes must be the same as before.
  EXPECT_EQ(event_rows(own, bucket), staged + 5);
}

}  // namespace
}  // namespace qx::sync
