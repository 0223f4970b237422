// qx-sync end to end with a sync folder per device, kept in step by the test the way an outside
// file-synchronisation tool does: it copies each device's folder into the other devices'
// folders, once while the owner's push writes its database (a torn copy, pages of two moments).
// The torn copy fails its own peer only, with a clear error (or, where its pages happen to form
// a sound earlier state, brings in part of the history); the pass after a clean copy catches up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/sync/devices.h"
#include "tests/sync/staging_files.h"

namespace qx::sync {
namespace {

namespace fs = std::filesystem;
using testing::Device;
using testing::Devices;
using testing::ProgramRun;
using testing::read_file;

constexpr int kEvents = 40'000;

// The file's size and change time, to see that it changed.
std::pair<off_t, int64_t> stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {-1, -1};
  return {st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// Copies the owner's device folder into `to` the way an outside tool may while `owner` pushes:
// every file as it is, but the database in two halves, the first read while the push writes,
// the rest only after the file changed again. True when the copy began while the owner ran.
bool torn_copy(const fs::path& from, const fs::path& to, pid_t owner) {
  const fs::path db = from / "sync.db";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The file grows past its first page only when a checkpoint writes into it (one in the push,
  // at the latest the one that closes the store), and is rewritten in place at every further one.
  while (stamp(db).first < 1'000'000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool during = ::waitpid(owner, nullptr, WNOHANG) == 0;
  const auto before = stamp(db);
  std::string bytes = read_file(db);
  bytes.resize(bytes.size() / 2);
  while (stamp(db) == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from)) {
    if (e.path() != db) fs::copy_file(e.path(), to / e.path().filename());
  }
  const std::string now = read_file(db);
  if (now.size() > bytes.size()) bytes += now.substr(bytes.size());
  std::ofstream(to / "sync.db", std::ios::binary) << bytes;
  return during;
}

void clean_copy(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive);
}

class FolderCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Devices::available()) {
      GTEST_SKIP() << "no qx-server program: build the qx-server target or set QX_SERVER_BINARY";
    }
    ASSERT_TRUE(devices_.started());
    for (auto& d : devices_) {
      d.sync_dir = dir_.path() / ("sync-" + d.host);
      fs::create_directories(d.sync_dir);
    }
  }

  // The device's own folder in its own sync folder, and where it goes in another's.
  fs::path folder(const Device& owner) {
    return owner.sync_dir / owner.host / devices_.device_id(owner);
  }
  fs::path folder_in(const Device& owner, const Device& other) {
    return other.sync_dir / owner.host / devices_.device_id(owner);
  }

  qx::testing::TempDir dir_;
  Devices devices_{dir_.path(), {"alpha", "bravo", "charlie"}};
};

TEST_F(FolderCopyTest, TornCopyFailsOnlyItsPeerAndACleanCopyCatchesUp) {
  Device& a = devices_[0];
  Device& b = devices_[1];
  Device& c = devices_[2];
  std::vector<models::Event> history;
  for (int k = 0; k < kEvents; ++k) {
    history.push_back(
        testing::event_at(1'650'000'000LL + 10 * k, 7, models::Json{{"app", "editor"}, {"n", k}}));
  }
  ASSERT_TRUE(devices_.insert(a, testing::watcher_bucket("window_alpha", "alpha"), history));
  const auto rows = testing::event_rows(history);
  ASSERT_FALSE(devices_.watch(b, 11).empty());
  ASSERT_FALSE(devices_.watch(c, 12).empty());
  for (Device* d : {&b, &c}) {
    ProgramRun r = devices_.sync(*d, {"sync"});
    ASSERT_EQ(r.status, 0) << d->host << "\n" << r.output;
  }
  clean_copy(folder(b), folder_in(b, c));
  clean_copy(folder(c), folder_in(c, b));
  clean_copy(folder(b), folder_in(b, a));
  clean_copy(folder(c), folder_in(c, a));

  const fs::path out = dir_.path() / "alpha-push.out";
  const pid_t push = devices_.start_sync(a, {"sync"}, out);
  ASSERT_GT(push, 0);
  EXPECT_TRUE(torn_copy(folder(a), folder_in(a, b), push))
      << "the push ended before the copy began";
  ProgramRun pushed = testing::wait_program(push, out, std::chrono::seconds(240));
  ASSERT_EQ(pushed.status, 0) << pushed.output;
  clean_copy(folder(a), folder_in(a, c));

  // bravo: the torn copy fails alpha's peer alone; charlie's copy comes in. A tear whose pages
  // happen to form a sound earlier state (inserts mostly append pages) passes the check; then
  // what came in must be a part of alpha's history, never anything else.
  ProgramRun torn = devices_.sync(b, {"sync"});
  EXPECT_EQ(torn.status, 0) << torn.output;
  const bool refused = torn.output.find("Skipping peer 'alpha'") != std::string::npos;
  auto on_b = devices_.counts(b);
  if (refused) {
    EXPECT_NE(torn.output.find("Failed to open remote db " +
                               (folder_in(a, b) / "sync.db").string() + ": quick_check "),
              std::string::npos)
        << torn.output;
    EXPECT_EQ(on_b.count("window_alpha-synced-from-alpha"), 0u);
  } else {
    auto partial = devices_.events(b, "window_alpha-synced-from-alpha");
    ASSERT_TRUE(partial) << torn.output;
    const auto got = testing::event_rows(*partial);
    EXPECT_LE(got.size(), rows.size());
    EXPECT_TRUE(std::includes(rows.begin(), rows.end(), got.begin(), got.end())) << torn.output;
  }
  EXPECT_EQ(on_b["window_charlie-synced-from-charlie"], 12);

  // charlie had a clean copy: everything arrives.
  ProgramRun whole = devices_.sync(c, {"sync"});
  EXPECT_EQ(whole.status, 0) << whole.output;
  auto on_c = devices_.events(c, "window_alpha-synced-from-alpha");
  ASSERT_TRUE(on_c);
  EXPECT_TRUE(testing::event_rows(*on_c) == rows);

  // The next copy is clean, and bravo's next pass catches up.
  clean_copy(folder(a), folder_in(a, b));
  ProgramRun caught_up = devices_.sync(b, {"sync"});
  EXPECT_EQ(caught_up.status, 0) << caught_up.output;
  auto on_b_after = devices_.events(b, "window_alpha-synced-from-alpha");
  ASSERT_TRUE(on_b_after);
  EXPECT_TRUE(testing::event_rows(*on_b_after) == rows);
  EXPECT_EQ(devices_.counts(a)["window_bravo-synced-from-bravo"], 11);
  EXPECT_EQ(devices_.counts(a)["window_charlie-synced-from-charlie"], 12);
}

}  // namespace
}  // namespace qx::sync
