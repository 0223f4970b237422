// qx-sync end to end against bad input in the sync folder and from the server: damaged peer
// databases, folders it may not read, a device folder copied under another device id, a device
// id that names no folder, and a --sync-db that leaves the sync folder. Each gives a clear
// error, fails nothing but the bad part, and loses or doubles nothing.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/devices.h"
#include "tests/sync/staging_files.h"

namespace qx::sync {
namespace {

namespace fs = std::filesystem;
using qx::testing::write_file;
using testing::Device;
using testing::Devices;
using testing::ProgramRun;
using testing::read_file;

// Every file below `root` with its content.
std::map<fs::path, std::string> files_below(const fs::path& root) {
  std::map<fs::path, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files[e.path()] = read_file(e.path());
  }
  return files;
}

// Gives the tree to the user (folders open to all above it are the caller's business).
void chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
  // lchown changes a symbolic link itself, not its target, so nothing outside the tree changes
  // owner. The ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(::lchown(root.c_str(), uid, gid), 0) << root;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
  }
}

bool has(const ProgramRun& r, const std::string& text) {
  return r.output.find(text) != std::string::npos;
}

// Two devices share a sync folder, and expected_ models what bravo's server should hold after its
// next pass. Tests damage something, run a pass on bravo and compare counts(b()) with the model,
// so both a lost and a doubled event show up.
class BadPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Devices::available()) {
      GTEST_SKIP() << "no qx-server program: build the qx-server target or set QX_SERVER_BINARY";
    }
    ASSERT_TRUE(devices_.started());
    // alpha and bravo each hold their own bucket, bravo a copy of alpha's too.
    ASSERT_FALSE(devices_.watch(a(), 10).empty());
    ASSERT_FALSE(devices_.watch(b(), 11).empty());
    // alpha goes first, so its staging database is in the folder when bravo's pass looks for
    // peers.
    for (const Device* d : {&a(), &b()}) {
      ProgramRun r = devices_.sync(*d, {"sync"});
      ASSERT_EQ(r.status, 0) << r.output;
    }
    ASSERT_EQ(devices_.counts(b()), expected_);
  }

  // `n` more events in alpha's bucket, after every earlier one, pushed by alpha.
  void alpha_writes(int n) {
    std::vector<models::Event> events;
    for (int k = 0; k < n; ++k) {
      // added_ carries on across calls, so the times do not repeat: a first call with 2 writes at
      // +0 s and +10 s, the next starts at +20 s. At 5 s long and 10 s apart, the events do not
      // overlap.
      events.push_back(testing::event_at(1'800'000'000LL + 10 * (added_ + k), 5,
                                         models::Json{{"app", "editor"}, {"m", added_ + k}}));
    }
    added_ += n;
    ASSERT_TRUE(devices_.insert(a(), testing::watcher_bucket("window_alpha", "alpha"), events));
    ProgramRun pushed = devices_.sync(a(), {"sync"});
    ASSERT_EQ(pushed.status, 0) << pushed.output;
    // The model moves on once alpha has pushed, although bravo's server has the events only after
    // bravo's own pass.
    expected_["window_alpha-synced-from-alpha"] += n;
  }

  Device& a() { return devices_[0]; }
  Device& b() { return devices_[1]; }
  const fs::path& shared() { return devices_.shared_sync_dir(); }

  qx::testing::TempDir dir_;
  // Declared after dir_ because it is built on that path, and so that it is destroyed before the
  // folder is removed.
  Devices devices_{dir_.path(), {"alpha", "bravo"}};
  int added_ = 0;
  std::map<std::string, int64_t> expected_{{"window_alpha-synced-from-alpha", 10},
                                           {"window_bravo", 11}};
};

TEST_F(BadPeerTest, DamagedPeerDatabasesFailOnlyThemselves) {
  const fs::path folder = shared() / "charlie" / "dev-charlie", peer = folder / "sync.db";
  const auto rows = testing::write_staging_db(peer, "charlie", 20000);
  const std::string good = read_file(peer);
  // The good bytes are kept in memory: the damaged forms are cut from them, and they are put back
  // at the end to show that the peer recovers.
  const std::string overwritten = testing::with_pages_overwritten(good);
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"pages overwritten", overwritten, "quick_check reported: "},
      {"truncated to half", good.substr(0, good.size() / 2), "database disk image is malformed"},
      {"first page only", good.substr(0, 4096), "database disk image is malformed"},
      {"not a database", std::string(8192, 'x'), "file is not a database"},
  };
  for (const auto& c : cases) {
    write_file(peer, c.bytes);
    // Status 0 is part of the check: a damaged peer is skipped with a message while the pass as a
    // whole succeeds.
    ProgramRun r = devices_.sync(b(), {"sync"});
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.output;
    EXPECT_TRUE(has(r, "Skipping peer 'charlie'")) << c.name << "\n" << r.output;
    EXPECT_TRUE(has(r, "Failed to open remote db " + peer.string() + ": quick_check "))
        << c.name << "\n"
        << r.output;
    EXPECT_TRUE(has(r, c.reason)) << c.name << "\n" << r.output;
    EXPECT_EQ(devices_.counts(b()), expected_) << c.name;
    // A peer's folder is only read: no byte changed, no journal or log left beside it.
    EXPECT_EQ(files_below(folder), (std::map<fs::path, std::string>{{peer, c.bytes}})) << c.name;
  }
  // The last damaged form is still in place and its failed pass was the latest one, so status has
  // a failure to show for this peer.
  ProgramRun status = devices_.sync(b(), {"status"});
  EXPECT_TRUE(has(status, "charlie / dev-charlie  failed  ")) << status.output;
  EXPECT_TRUE(has(status, "Failed to open remote db")) << status.output;

  // After four failed passes the restored file must deliver its whole history, which shows that
  // the failures left nothing behind on bravo that blocks or shortens a later import.
  write_file(peer, good);
  ProgramRun r = devices_.sync(b(), {"sync"});
  EXPECT_EQ(r.status, 0) << r.output;
  auto arrived = devices_.events(b(), "window_charlie-synced-from-charlie");
  ASSERT_TRUE(arrived);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 20000 rows.
  EXPECT_TRUE(testing::event_rows(*arrived) == rows);
}

TEST_F(BadPeerTest, DeviceFolderCopiedUnderAnotherIdIsRefused) {
  const std::string a_id = devices_.device_id(a()), b_id = devices_.device_id(b());
  struct Case {
    fs::path from, to;
    const char* refusal;
  };
  const Case cases[] = {
      // Another device's folder: its history is already here under its own id.
      {shared() / "alpha" / a_id, shared() / "alpha" / "0-copied-id",
       "refusing to mix the two histories"},
      {shared() / "alpha" / a_id, shared() / "delta" / "0-copied-id",
       "refusing to mix the two histories"},
      // This device's own folder: its history would come back as a copy of itself.
      {shared() / "bravo" / b_id, shared() / "bravo" / "0-copied-id",
       "Bucket 'window_bravo' has the id and creation time of this device's own bucket"},
  };
  // The copy is taken before alpha writes again, so it holds an older state than the original.
  // bravo's count of alpha's events must go 10, 12, 14, 16 over the three cases: staying behind
  // would mean that the refusal also blocked the original, and a higher count that the copy was
  // imported.
  for (const auto& c : cases) {
    // fs::copy creates the last folder of the target but not its parents, and "delta" does not
    // exist yet.
    fs::create_directories(c.to.parent_path());
    fs::copy(c.from, c.to, fs::copy_options::recursive);
    // The original keeps coming through beside the refused copy.
    alpha_writes(2);

    ProgramRun r = devices_.sync(b(), {"sync"});
    EXPECT_EQ(r.status, 0) << c.to << "\n" << r.output;
    EXPECT_TRUE(has(r, c.refusal)) << c.to << "\n" << r.output;
    EXPECT_EQ(devices_.counts(b()), expected_) << c.to;
    // Without this, the next case could meet the refusal of the earlier copy and pass for the
    // wrong reason.
    fs::remove_all(c.to);
  }
}

TEST_F(BadPeerTest, SyncDbIsNormalisedBeforeTheFolderTest) {
  alpha_writes(5);
  // alpha has now pushed 15 events while bravo still holds 10. The model is set back to 10 for the
  // refused pulls and raised to 15 after the accepted one, so the test can tell a refusal from a
  // pull that happened.
  const int64_t pulled = expected_["window_alpha-synced-from-alpha"];
  expected_["window_alpha-synced-from-alpha"] = 10;
  // alpha's 2-level staging database, the kind a single --sync-db pull reads.
  ASSERT_EQ(devices_.sync(a(), {"sync", "--mode", "push"}).status, 0);
  const std::string a_id = devices_.device_id(a());
  // A valid staging database outside the folder: the refusal then cannot come from a missing or
  // unreadable file.
  testing::write_staging_db(dir_.path() / "x.db", "outside", 3);
  // Both paths begin with the sync folder's own text, so a plain prefix test would accept them,
  // yet both normalise to x.db beside that folder.
  for (const fs::path& p :
       {shared() / "alpha" / ".." / ".." / "x.db", shared() / ".." / "shared" / ".." / "x.db"}) {
    ProgramRun r = devices_.sync(b(), {"sync", "--mode", "pull", "--sync-db", p.string()});
    EXPECT_EQ(r.status, 1) << p;
    EXPECT_TRUE(has(r, "Error: \"Sync db path must be in sync directory\"")) << p << "\n"
                                                                             << r.output;
  }
  EXPECT_EQ(devices_.counts(b()), expected_);
  // A path that stays inside once normalised names the same database as its plain form.
  const fs::path roundabout = shared() / "alpha" / ".." / "." / a_id / "sync.db";
  ProgramRun r = devices_.sync(b(), {"sync", "--mode", "pull", "--sync-db", roundabout.string()});
  EXPECT_EQ(r.status, 0) << r.output;
  expected_["window_alpha-synced-from-alpha"] = pulled;
  EXPECT_EQ(devices_.counts(b()), expected_) << r.output;
}

TEST_F(BadPeerTest, ADeviceIdThatNamesNoFolderIsRefused) {
  Device& d = b();
  // The id is changed while the server is down, so that the server reports ".." from its start;
  // the ASSERT below confirms that it took effect.
  d.stop_server();
  d.set_device_id("..");
  ASSERT_TRUE(d.start_server());
  ASSERT_EQ(devices_.device_id(d), "..");
  ASSERT_FALSE(devices_.watch(d, 4).empty());
  // Two snapshots cover both places where a path built with \"..\" could land:
  // {shared}/bravo/../sync.db is still inside the sync folder, while {shared}/../sync.db is beside
  // it, where top() looks.
  const auto before = files_below(dir_.path() / "shared");
  const auto top = [&] {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto top_before = top();
  // The program prints the message in quoted form, so the text looked for has a backslash before
  // each inner quote.
  const std::string refusal = "Invalid device id \\\"..\\\": it must be the name of one folder";
  // Commands that only read are included, since the id also decides which folder counts as this
  // device's own.
  const std::vector<std::string> commands[] = {
      {"sync"},
      {"sync", "--mode", "both"},
      {"sync", "--mode", "pull"},
      {"sync", "--mode", "push"},
      {"daemon", "--mode", "push"},
      {"list"},
  };
  for (const auto& args : commands) {
    ProgramRun r = devices_.sync(d, args);
    EXPECT_EQ(r.status, 1) << args[0] << "\n" << r.output;
    EXPECT_TRUE(has(r, refusal)) << args[0] << "\n" << r.output;
  }
  // This command reports the bad id in words of its own, so it stands outside the loop.
  ProgramRun clean = devices_.sync(d, {"status", "--clean-legacy"});
  EXPECT_EQ(clean.status, 1) << clean.output;
  EXPECT_TRUE(has(clean, "--clean-legacy needs a valid device id from the local server"))
      << clean.output;
  EXPECT_EQ(files_below(dir_.path() / "shared"), before);
  EXPECT_EQ(top(), top_before);
}

TEST_F(BadPeerTest, UnreadableFoldersAsAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run qx-sync as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  testing::write_staging_db(shared() / "charlie" / "dev-charlie" / "sync.db", "charlie", 5);
  // qx-sync runs as nobody on bravo's roots and the sync folder; the servers stay root's.
  fs::permissions(dir_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  chown_tree(b().root, nobody->pw_uid, nobody->pw_gid);
  chown_tree(shared(), nobody->pw_uid, nobody->pw_gid);
  // Changing the user id alone would leave root's groups in force, so the group is set and the
  // supplementary groups are cleared as well.
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=nobody",
                                              "--regid=nogroup", "--clear-groups"};
  auto run = [&] {
    const fs::path out = dir_.path() / "nobody.out";
    std::vector<std::string> args = {"--testing", "--port", std::to_string(b().port()), "sync"};
    return testing::wait_program(testing::start_program(args, b().env(), out, as_nobody), out,
                                 std::chrono::seconds(120));
  };
  ProgramRun first = run();
  // A clean pass as nobody comes first, so that the failures below stem from the one permission
  // changed in each case and not from the switch of user.
  ASSERT_EQ(first.status, 0) << first.output;
  expected_["window_charlie-synced-from-charlie"] = 5;
  ASSERT_EQ(devices_.counts(b()), expected_);

  const std::string a_id = devices_.device_id(a()), b_id = devices_.device_id(b());
  struct Case {
    fs::path path;
    fs::perms mode;
    int status;
    std::string error;
  };
  // The expected status follows whose path is shut: an unreadable peer costs only that peer and
  // the pass ends with 0, while this device's own staging folder or database, or the sync folder
  // itself, ends it with 1.
  const Case cases[] = {
      {shared() / "alpha" / a_id, fs::perms::none, 0, "cannot read device dir"},
      {shared() / "alpha" / a_id / "sync.db", fs::perms::none, 0, "Failed to open remote db"},
      {shared() / "bravo" / b_id, fs::perms::owner_read | fs::perms::owner_exec, 1,
       ("Error: \"cannot write " + (shared() / "bravo" / b_id).string() + ": Permission denied")},
      {shared() / "bravo" / b_id / "sync.db", fs::perms::owner_read, 1,
       "sync.db: Permission denied\""},
      {shared(), fs::perms::none, 1,
       ("Error: \"Cannot list \\\"" + shared().string() + "\\\": Permission denied\"")},
  };
  for (const auto& c : cases) {
    const fs::perms before = fs::status(c.path).permissions();
    fs::permissions(c.path, c.mode);
    ProgramRun r = run();
    // The mode is put back before the checks, so the next case starts from a readable tree and the
    // temporary folder stays removable.
    fs::permissions(c.path, before);
    EXPECT_EQ(r.status, c.status) << c.path << "\n" << r.output;
    EXPECT_TRUE(has(r, c.error)) << c.path << "\n" << r.output;
    EXPECT_EQ(devices_.counts(b()), expected_) << c.path;
  }
  // With the modes restored a pass must succeed again, so none of the failures left a lasting
  // obstacle.
  ProgramRun again = run();
  EXPECT_EQ(again.status, 0) << again.output;
}

}  // namespace
}  // namespace qx::sync
