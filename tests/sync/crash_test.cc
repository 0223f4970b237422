// qx-sync killed in the middle of a first sync of 200k events, then run again at once: the
// rerun is not kept out by the dead run's lock and completes the copy, with nothing missing and
// nothing doubled. Real qx-server processes, as in the end-to-end test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "datastore/datastore.h"
#include "models/json/writer.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/devices.h"

namespace qx::sync {
namespace {

namespace fs = std::filesystem;
using testing::Device;
using testing::Devices;
using testing::ProgramRun;

constexpr int kEvents = 200'000;

// (start, duration, data) of every event in nanoseconds and compact JSON, sorted: what must
// arrive, once each.
using Row = std::tuple<int64_t, int64_t, std::string>;
std::vector<Row> rows_of(const std::vector<models::Event>& events) {
  std::vector<Row> rows;
  rows.reserve(events.size());
  for (const auto& e : events) {
    rows.emplace_back(e.timestamp.unix_nanos().value_or(0), e.duration.total_nanos_saturated(),
                      models::json::to_text(e.data));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// A staging database as a device's push leaves it: the store creates the file and the bucket,
// the events go in as rows of one transaction (the store's own insert would take most of the
// test's time), and the write-ahead log is folded into the file, which is all a peer reads.
// The rows, sorted.
std::vector<Row> write_staging_db(const fs::path& db, const std::string& host, int count) {
  fs::create_directories(db.parent_path());
  const std::string bucket = "window_" + host;
  {
    auto store = datastore::Datastore::open(db.string(), {});
    auto created =
        store.call(datastore::request::CreateBucket{testing::watcher_bucket(bucket, host)});
    EXPECT_TRUE(created.has_value());
    store.close();
  }
  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(count));
  sqlite3* c = nullptr;
  EXPECT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(c,
                               "INSERT INTO events (bucketrow, starttime, endtime, data) VALUES "
                               "((SELECT id FROM buckets WHERE name = ?1), ?2, ?3, ?4)",
                               -1, &insert, nullptr),
            SQLITE_OK);
  constexpr int64_t kSecond = 1'000'000'000;
  for (int k = 0; k < count; ++k) {
    const int64_t start = (1'600'000'000LL + 10 * k) * kSecond, duration = 7 * kSecond;
    std::string data = R"({"app":"editor","title":"notes-)" + std::to_string(k) + R"(.txt"})";
    sqlite3_bind_text(insert, 1, bucket.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, start);
    sqlite3_bind_int64(insert, 3, start + duration);
    sqlite3_bind_text(insert, 4, data.c_str(), static_cast<int>(data.size()), SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
    rows.emplace_back(start, duration, std::move(data));
  }
  sqlite3_finalize(insert);
  EXPECT_EQ(sqlite3_exec(c, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(c);
  std::sort(rows.begin(), rows.end());
  return rows;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Devices::available()) {
      GTEST_SKIP() << "no qx-server program: build the qx-server target or set QX_SERVER_BINARY";
    }
    ASSERT_TRUE(devices_.started());
  }

  // The bucket's event count on the device's server, -1 while it does not exist.
  int64_t count(const client::QxClient& c, const std::string& id) {
    return c.get_event_count(id, std::nullopt, std::nullopt).value_or(-1);
  }

  qx::testing::TempDir dir_;
  Devices devices_{dir_.path(), {"alpha", "bravo"}};
};

TEST_F(CrashTest, KilledFirstPullIsCompletedByARerunThatStartsAtOnce) {
  const Device& a = devices_[0];
  const Device& b = devices_[1];
  const std::string a_id = devices_.device_id(a);
  ASSERT_FALSE(a_id.empty());
  const auto source =
      write_staging_db(devices_.shared_sync_dir() / a.host / a_id / "sync.db", a.host, kEvents);
  const std::string copy = "window_alpha-synced-from-alpha";

  auto reader = devices_.client_of(b, "test-poller");
  ASSERT_TRUE(reader);
  const fs::path out = dir_ / "killed.out";
  const pid_t first = devices_.start_sync(b, {"sync"}, out);
  ASSERT_GT(first, 0);
  // Killed as soon as a fifth has arrived; each insert carries 2.5 %, so it lands well below
  // four fifths.
  int64_t seen = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  int status = 0;
  while (seen < kEvents / 5 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(::waitpid(first, &status, WNOHANG), 0) << "ended before the kill\n"
                                                      << testing::read_file(out);
    seen = count(*reader, copy);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(first, SIGKILL);
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(seen, kEvents / 5) << testing::read_file(out);
  ASSERT_LE(seen, kEvents * 4 / 5);
  // A post under way may still land; after that the copy stands still, part-way.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t left = count(*reader, copy);
  ASSERT_LT(left, kEvents);

  // The rerun starts at once: the dead run's lock is free and it does not wait for it.
  ProgramRun rerun = devices_.sync(b, {"sync"}, std::chrono::seconds(240));
  ASSERT_EQ(rerun.status, 0) << rerun.output;
  EXPECT_EQ(rerun.output.find("Another instance"), std::string::npos);
  EXPECT_NE(rerun.output.find("Resuming at"), std::string::npos) << rerun.output;
  EXPECT_NE(rerun.output.find("Synced " + std::to_string(kEvents - left) + " new events"),
            std::string::npos)
      << rerun.output;

  auto arrived = devices_.events(b, copy);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->size(), static_cast<size_t>(kEvents));
  EXPECT_TRUE(rows_of(*arrived) == source) << "the copy differs from its source";

  ProgramRun dry = devices_.sync(b, {"dedupe", "--dry-run"}, std::chrono::seconds(240));
  EXPECT_EQ(dry.status, 0) << dry.output;
  EXPECT_NE(dry.output.find("No duplicates found in 1 bucket(s)"), std::string::npos)
      << dry.output;
}

}  // namespace
}  // namespace qx::sync
