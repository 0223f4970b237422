// qx-sync end to end when this device's own staging database is damaged: truncated, pages
// overwritten or no database at all between passes, or a stale, torn copy carried back over it
// by a real two-way folder-sync tool (unison) that carries the devices' sync folders while
// passes write. The pass sets the file aside beside itself, pushes into a fresh one, and the
// peers resume from what they hold: nothing lost, nothing twice. Skipped (with the reason)
// when no qx-server is built, or, for the folder-sync run, when unison is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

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
using testing::event_rows;
using testing::EventRow;
using testing::output_has;
using testing::ProgramRun;
using testing::read_file;

constexpr char kUnison[] = "/usr/bin/unison";

// The files beside `db` that it was set aside as (their -wal and -shm left out).
std::vector<fs::path> set_aside(const fs::path& db) {
  std::vector<fs::path> out;
  const std::string prefix = db.filename().string() + ".damaged-";
  for (const auto& e : fs::directory_iterator(db.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && !name.ends_with("-wal") && !name.ends_with("-shm")) {
      out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The pages of a damaged copy: cut in half, eight pages overwritten, or no database at all.
struct Damage {
  const char* name;
  std::string (*make)(const std::string& good);
  const char* finding;
};
const Damage kDamages[] = {
    {"truncated to half", [](const std::string& g) { return g.substr(0, g.size() / 2); },
     "database disk image is malformed"},
    {"pages overwritten", [](const std::string& g) { return testing::with_pages_overwritten(g); },
     "quick_check reported: "},
    {"not a database", [](const std::string& g) { return std::string(g.size(), 'x'); },
     "file is not a database"},
};

class DamagedStagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Devices::available()) {
      GTEST_SKIP() << "no qx-server program: build the qx-server target or set QX_SERVER_BINARY";
    }
    ASSERT_TRUE(devices_.started());
  }

  // alpha's window bucket gets `n` more events after the earlier ones.
  void alpha_writes(int n) {
    auto events = testing::tagged_events(1'700'000'000 + 10 * written_, n, "alpha", written_);
    written_ += n;
    ASSERT_TRUE(
        devices_.insert(devices_[0], testing::watcher_bucket("window_alpha", "alpha"), events));
  }

  ProgramRun sync_ok(const Device& d) {
    ProgramRun r = devices_.sync(d, {"sync"});
    EXPECT_EQ(r.status, 0) << d.host << "\n" << r.output;
    return r;
  }

  // Every event alpha holds has reached `d` once, and d's own bucket reached alpha.
  void expect_in_step(const Device& d, const std::string& own_bucket, int64_t own_count) {
    EXPECT_EQ(event_rows(devices_.events(d, "window_alpha-synced-from-alpha")),
              event_rows(devices_.events(devices_[0], "window_alpha")))
        << d.host;
    EXPECT_EQ(devices_.counts(devices_[0])[own_bucket + "-synced-from-" + d.host], own_count)
        << d.host;
  }

  qx::testing::TempDir dir_;
  Devices devices_{dir_.path(), {"alpha", "bravo", "charlie"}};
  int written_ = 0;
};

TEST_F(DamagedStagingTest, ADamagedOwnStagingFileIsSetAsideAndPeersResumeWithoutLossOrTwice) {
  Device& alpha = devices_[0];
  Device& bravo = devices_[1];
  alpha_writes(5000);
  ASSERT_FALSE(devices_.watch(bravo, 11).empty());
  sync_ok(alpha);
  sync_ok(bravo);
  sync_ok(alpha);
  expect_in_step(bravo, "window_bravo", 11);
  const fs::path own = devices_.shared_sync_dir() / "alpha" / devices_.device_id(alpha) / "sync.db";
  ASSERT_TRUE(fs::exists(own));

  size_t set_aside_before = 0;
  for (const auto& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    const std::string damaged = damage.make(read_file(own));
    write_file(own, damaged);
    alpha_writes(300);
    ProgramRun healed = sync_ok(alpha);
    EXPECT_TRUE(
        output_has(healed, "This device's staging database " + own.string() + " is damaged ("))
        << healed.output;
    EXPECT_TRUE(output_has(healed, damage.finding)) << healed.output;
    const auto aside = set_aside(own);
    ASSERT_EQ(aside.size(), set_aside_before + 1) << healed.output;
    set_aside_before = aside.size();
    // The newest set-aside file is the damaged one, kept as it was.
    EXPECT_EQ(read_file(aside.back()), damaged);
    EXPECT_TRUE(output_has(healed, "set it aside as " + aside.back().string())) << healed.output;

    // bravo already holds most of alpha's history from the old file: it takes only the new
    // events, each once.
    ProgramRun pulled = sync_ok(bravo);
    EXPECT_FALSE(output_has(pulled, ".damaged-")) << pulled.output;
    expect_in_step(bravo, "window_bravo", 11);
    // The next passes are quiet.
    EXPECT_FALSE(output_has(sync_ok(alpha), "is damaged")) << damage.name;
  }
  // The set-aside files are neither peers nor complaints in the status report.
  ProgramRun status = devices_.sync(bravo, {"status"});
  ASSERT_EQ(status.status, 0) << status.output;
  EXPECT_FALSE(output_has(status, ".damaged-")) << status.output;
}

// A program started with exactly `env` (not the test's environment, which other threads'
// program starts change), its standard output and error into `out`. The pid, or -1.
pid_t spawn_with(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const fs::path& out) {
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  for (auto& v : vars) envp.push_back(v.data());
  argp.push_back(nullptr);
  envp.push_back(nullptr);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  return rc == 0 ? pid : -1;
}

// Each device keeps its own sync folder, and unison carries them, two-way with conflicts
// resolved by time, between alpha and bravo and between charlie and bravo (a star: a file
// comes back to its owner only when the tool takes another copy for the newer one).
class FolderSyncToolTest : public DamagedStagingTest {
 protected:
  void SetUp() override {
    if (::access(kUnison, X_OK) != 0) {
      GTEST_SKIP() << "unison is not installed (tools/setup.sh installs it)";
    }
    DamagedStagingTest::SetUp();
    if (IsSkipped()) return;
    for (auto& d : devices_) {
      d.sync_dir = dir_.path() / ("sync-" + d.host);
      fs::create_directories(d.sync_dir);
    }
    fs::create_directories(dir_.path() / "unison");
    env_ = {"HOME=" + (dir_.path() / "unison").string(),
            "UNISON=" + (dir_.path() / "unison").string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  }

  // One unison run between the sync folders of `a` and `b`; its exit status (0 all done, 1
  // something skipped, 2 something failed), or -1.
  int unison(const Device& a, const Device& b) {
    const fs::path out = dir_.path() / ("unison-" + a.host + "-" + b.host + ".out");
    const pid_t pid =
        spawn_with({kUnison, a.sync_dir.string(), b.sync_dir.string(), "-batch", "-times",
                    "-prefer", "newer", "-confirmbigdel=false", "-ui", "text", "-terse"},
                   env_, out);
    ProgramRun r = testing::wait_program(pid, out, std::chrono::seconds(120));
    last_unison_ = r.output;
    return r.status;
  }
  // Both pairs until a whole round moves nothing more (at most a few rounds).
  void settle() {
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(unison(devices_[0], devices_[1]), 0) << last_unison_;
      ASSERT_EQ(unison(devices_[2], devices_[1]), 0) << last_unison_;
    }
  }
  fs::path own_file(const Device& d, const Device& in) {
    return in.sync_dir / d.host / devices_.device_id(d) / "sync.db";
  }

  std::vector<std::string> env_;
  std::string last_unison_;
};

TEST_F(FolderSyncToolTest, CarriedFoldersAndAStaleTornOwnCopyComingBackHealWithoutLoss) {
  Device& alpha = devices_[0];
  Device& bravo = devices_[1];
  Device& charlie = devices_[2];
  alpha_writes(3000);
  ASSERT_FALSE(devices_.watch(bravo, 11).empty());
  ASSERT_FALSE(devices_.watch(charlie, 12).empty());
  for (int round = 0; round < 2; ++round) {
    for (Device* d : {&alpha, &bravo, &charlie}) sync_ok(*d);
    settle();
  }
  expect_in_step(bravo, "window_bravo", 11);
  expect_in_step(charlie, "window_charlie", 12);
  const std::string stale = read_file(own_file(alpha, alpha));

  // unison carries the folders all the time while alpha's passes write its database (its
  // peers' files stand still meanwhile, so every copy alpha reads of them is whole).
  std::atomic<bool> alpha_running{false}, stop{false};
  std::atomic<int> during_a_pass{0};
  std::thread carrier([&] {
    while (!stop) {
      const bool running = alpha_running;
      unison(devices_[0], devices_[1]);
      unison(devices_[2], devices_[1]);
      if (running && alpha_running) ++during_a_pass;
    }
  });
  for (int round = 0; round < 3; ++round) {
    alpha_writes(3000);
    alpha_running = true;
    ProgramRun r = devices_.sync(alpha, {"sync"});
    alpha_running = false;
    EXPECT_EQ(r.status, 0) << r.output;
  }
  stop = true;
  carrier.join();
  EXPECT_GT(during_a_pass, 0) << "no unison run fell within a pass";
  settle();

  // The stale copy of alpha's file that bravo's folder holds is torn and taken for the newer
  // one: unison carries it back over alpha's own.
  const fs::path in_bravo = own_file(alpha, bravo);
  const std::string torn = stale.substr(0, stale.size() / 2);
  write_file(in_bravo, torn);
  fs::last_write_time(in_bravo, fs::file_time_type::clock::now() + std::chrono::seconds(60));
  ASSERT_EQ(unison(alpha, bravo), 0) << last_unison_;
  ASSERT_EQ(read_file(own_file(alpha, alpha)), torn) << last_unison_;

  alpha_writes(200);
  ProgramRun healed = sync_ok(alpha);
  EXPECT_TRUE(output_has(healed, "This device's staging database " +
                                     own_file(alpha, alpha).string() + " is damaged ("))
      << healed.output;
  ASSERT_EQ(set_aside(own_file(alpha, alpha)).size(), 1u);
  for (int round = 0; round < 2; ++round) {
    settle();
    for (Device* d : {&bravo, &charlie, &alpha}) sync_ok(*d);
  }
  settle();
  for (Device* d : {&bravo, &charlie}) sync_ok(*d);
  expect_in_step(bravo, "window_bravo", 11);
  expect_in_step(charlie, "window_charlie", 12);
  EXPECT_EQ(devices_.counts(bravo)["window_alpha-synced-from-alpha"], written_);
  // The set-aside file went round with the folders and was never taken for a database.
  EXPECT_EQ(set_aside(own_file(alpha, charlie)).size(), 1u);
  ProgramRun status = devices_.sync(charlie, {"status"});
  EXPECT_FALSE(output_has(status, ".damaged-")) << status.output;
}

}  // namespace
}  // namespace qx::sync
