// Overlapping events through real servers and real qx-sync runs: a watcher with several sources
// writes events that begin before the last one ends, short ones after long ones, and events
// that contain others; batches of them arrive between passes, and some passes are killed with
// SIGKILL mid-copy. Every event of the source must reach this device's staging database (the
// push) and the pulling device (the pull) whole and once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/sync/devices.h"
#include "tests/sync/engine/sync_support.h"
#include "tests/sync/staging_files.h"

namespace qx::sync {
namespace {

namespace fs = std::filesystem;
using models::Instant;
using testing::Device;
using testing::Devices;
using testing::EventRow;
using testing::ProgramRun;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kOverlapEndToEndBase = 1'700'000'000'000 * kMs;

// Batch p from `start`: n events 1 ms apart, 0.5 s to 2.3 s long, so that a short one often
// follows a long one and ends first; the first and the last of every batch with the same data;
// one event that spans the batch and reaches into the next; in odd batches one that begins
// 0.1 s before the batch, before the start of the previous batch's last event.
std::vector<models::Event> batch(int64_t start, int p, int n) {
  std::vector<models::Event> out;
  for (int i = 0; i < n; ++i) {
    models::Json data =
        i == 0 || i == n - 1 ? models::Json{{"app", "shared"}} : models::Json{{"p", p}, {"i", i}};
    out.push_back(testing::ev(start + i * kMs, (500 + (i * 7 % 10) * 200) * kMs, data));
  }
  out.push_back(testing::ev(start + n / 2 * kMs, (2 * n + 1000) * kMs, {{"p", p}, {"spans", 1}}));
  if (p % 2 == 1)
    out.push_back(testing::ev(start - 100 * kMs, 2000 * kMs, {{"p", p}, {"early", 1}}));
  return out;
}

std::string row_text(const EventRow& r) {
  return models::time_z(Instant::from_unix_nanos(std::get<0>(r))) + " " +
         std::to_string(std::get<1>(r) / 1'000'000) + " ms " + std::get<2>(r) + "\n";
}

// What a copy lacks and what it has beyond its source (sorted rows), the first few of each.
std::string difference(const std::vector<EventRow>& copy, const std::vector<EventRow>& source) {
  std::vector<EventRow> missing, extra;
  std::set_difference(source.begin(), source.end(), copy.begin(), copy.end(),
                      std::back_inserter(missing));
  std::set_difference(copy.begin(), copy.end(), source.begin(), source.end(),
                      std::back_inserter(extra));
  if (missing.empty() && extra.empty()) return "";
  std::string out =
      std::to_string(missing.size()) + " missing, " + std::to_string(extra.size()) + " extra\n";
  for (size_t i = 0; i < std::min<size_t>(missing.size(), 5); ++i)
    out += "- " + row_text(missing[i]);
  for (size_t i = 0; i < std::min<size_t>(extra.size(), 5); ++i) out += "+ " + row_text(extra[i]);
  return out;
}

class OverlapSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Devices::available()) {
      GTEST_SKIP() << "no qx-server program: build the qx-server target or set QX_SERVER_BINARY";
    }
    ASSERT_TRUE(devices_.started());
    source_ = devices_.client_of(alpha(), "test-watcher");
    ASSERT_TRUE(source_);
    ASSERT_TRUE(source_->create_bucket(testing::watcher_bucket(kBucket, "alpha")));
    const std::string id = devices_.device_id(alpha());
    ASSERT_FALSE(id.empty());
    staging_ = devices_.shared_sync_dir() / "alpha" / id / "sync.db";
  }

  const Device& alpha() const { return devices_[0]; }
  const Device& bravo() const { return devices_[1]; }

  // Writes the next batch into alpha's server.
  void add_batch(int p, int n) {
    std::vector<models::Event> events = batch(next_, p, n);
    next_ += n * kMs;
    for (size_t i = 0; i < events.size(); i += 5000) {
      const auto last = events.begin() + static_cast<long>(std::min(events.size(), i + 5000));
      ASSERT_TRUE(source_->insert_events(kBucket, {events.begin() + static_cast<long>(i), last}));
    }
  }

  std::vector<EventRow> rows_on(const Device& d, const std::string& id) const {
    auto events = devices_.events(d, id);
    EXPECT_TRUE(events) << d.host << " " << id;
    return events ? testing::event_rows(*events) : std::vector<EventRow>{};
  }

  // One round: alpha's pass (its push), then bravo's (its pull of alpha's staging file).
  void round() {
    for (const Device* d : {&alpha(), &bravo()}) {
      ProgramRun r = devices_.sync(*d, {"sync"});
      ASSERT_EQ(r.status, 0) << d->host << "\n" << r.output;
    }
  }

  // Runs `qx-sync sync` on the device and kills it as soon as `written` has risen more than
  // `past` above what it was (and above 0); whether the kill came before the run ended.
  bool sync_killed_mid_copy(const Device& d, const std::function<int64_t()>& written,
                            int64_t past) {
    const int64_t before = std::max<int64_t>(written(), 0) + past;
    const fs::path out = dir_ / (d.host + "-killed.out");
    const pid_t pid = devices_.start_sync(d, {"sync"}, out);
    EXPECT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) != 0) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing::read_file(out);
        return false;
      }
      if (written() > before) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return true;
  }

  // The source, the push's copy and the pull's copy hold the same events.
  void expect_copies_whole_and_once() {
    const std::vector<EventRow> source = rows_on(alpha(), kBucket);
    EXPECT_EQ(difference(testing::db_rows(staging_, kBucket), source), "") << "the staged copy";
    EXPECT_EQ(difference(rows_on(bravo(), kCopy), source), "") << "the pulled copy";
  }

  static constexpr const char* kBucket = "window_alpha";
  static constexpr const char* kCopy = "window_alpha-synced-from-alpha";
  qx::testing::TempDir dir_;
  Devices devices_{dir_.path(), {"alpha", "bravo"}};
  std::optional<client::RestClient> source_;
  fs::path staging_;
  int64_t next_ = kOverlapEndToEndBase;
};

TEST_F(OverlapSyncTest, OverlappingBatchesArriveWholeAndOnceAcrossPasses) {
  constexpr int kPasses = 12;
  for (int p = 0; p < kPasses; ++p) {
    SCOPED_TRACE(p);
    add_batch(p, 300);
    round();
    expect_copies_whole_and_once();
    if (HasFailure()) return;
  }
  // A further round finds everything in place.
  round();
  expect_copies_whole_and_once();
}

TEST_F(OverlapSyncTest, PassesKilledMidCopyLeaveNothingMissingOrDoubled) {
  constexpr int kPasses = 6;
  auto poller = devices_.client_of(bravo(), "test-poller");
  ASSERT_TRUE(poller);
  int mid_copy = 0;
  for (int p = 0; p < kPasses; ++p) {
    SCOPED_TRACE(p);
    // Large batches take several writes (a heartbeat, then chunks of 5000), small ones two; the
    // kill comes after the first write, or after the second.
    add_batch(p, p % 2 == 0 ? 6000 : 300);
    const int64_t past = p % 4 < 2 ? 0 : 1;
    mid_copy += sync_killed_mid_copy(
        alpha(), [&] { return testing::staged_count(staging_); }, past);
    mid_copy += sync_killed_mid_copy(
        bravo(),
        [&] { return poller->get_event_count(kCopy, std::nullopt, std::nullopt).value_or(-1); },
        past);
  }
  EXPECT_GT(mid_copy, 0) << "no run was killed before it ended";
  round();
  round();
  expect_copies_whole_and_once();
}

}  // namespace
}  // namespace qx::sync
