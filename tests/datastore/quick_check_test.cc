/*
 * Checks the integrity check of a database file at three levels: the function that runs it, the
 * thread body that turns its outcome into a log record, and the object that runs that body in the
 * background. The function returns a list of problems, empty for a healthy file, or an error when
 * the check could not be run. The thread body logs these as info, error and warning in turn, and
 * logs nothing when interrupted. The object stops and joins its thread when destroyed.
 */
#include "datastore/internal/quick_check.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/log.h"
#include "tests/datastore/db_files.h"
#include "tests/support/temp_dir.h"

namespace qx::datastore {
namespace {

namespace fs = std::filesystem;
using qx::testing::TempDir;

constexpr std::string_view kTarget = "qx_datastore::worker";

TEST(QuickCheckTest, HealthyDatabasePassesAndLogsInfo) {
  TempDir dir;
  fs::path db = dir / "good.db";
  testing::make_sample_db(db);
  auto result = run_quick_check(db);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(result->empty());

  log::Capture capture;
  // Called directly, the thread body runs on the test's own thread, so its record is there as soon
  // as it returns.
  integrity_check_thread(db);
  auto infos = capture.messages(kTarget, log::Level::kInfo);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0].starts_with("Database integrity check (quick_check) passed in "));
  EXPECT_TRUE(infos[0].ends_with("ms"));
  EXPECT_TRUE(capture.messages(kTarget, log::Level::kError).empty());
}

TEST(QuickCheckTest, DamagedDatabaseFailsWithItsProblemLines) {
  TempDir dir;
  fs::path db = dir / "bad.db";
  testing::make_sample_db(db, 6000);
  testing::damage_middle(db);
  auto result = run_quick_check(db);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_FALSE(result->empty());
  // The list of problems is capped, which also limits the length of the log line built from it.
  EXPECT_LE(result->size(), 20u);
  EXPECT_TRUE((*result)[0].starts_with("*** in database main ***\nPage ")) << (*result)[0];

  log::Capture capture;
  integrity_check_thread(db);
  auto errors = capture.messages(kTarget, log::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  std::string joined;
  // Rebuilds the log text from the direct result: two problems a and b become "a; b", with no
  // separator before the first.
  for (size_t i = 0; i < result->size(); ++i) joined += (i ? "; " : "") + (*result)[i];
  EXPECT_EQ(errors[0], "Database integrity check FAILED for " + db.string() + ": " + joined +
                           ". Quorvix may be slow or lose data. Stop qx-server, back up the "
                           "file, then recover it with `sqlite3 <db> .recover | sqlite3 <new "
                           "db>` or restore a backup.");
}

// Content that SQLite does not recognise counts as a check that ran and found one problem, so it
// would be logged as an error and not as a warning.
TEST(QuickCheckTest, FileThatIsNoDatabaseIsAFailedCheck) {
  TempDir dir;
  fs::path text = dir / "notes.txt";
  ASSERT_TRUE(platform::write_file_atomic(text, std::string(4096, 'x')).has_value());
  auto result = run_quick_check(text);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, std::vector<std::string>{"file is not a database"});
  EXPECT_EQ(platform::read_file(text).value(), std::string(4096, 'x'));
}

TEST(QuickCheckTest, MissingFileIsAnErrorLoggedAsWarning) {
  TempDir dir;
  fs::path missing = dir / "missing.db";
  auto result = run_quick_check(missing);
  ASSERT_FALSE(result.has_value());

  log::Capture capture;
  integrity_check_thread(missing);
  auto warnings = capture.messages(kTarget, log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Could not run database integrity check on " + missing.string() + ": " +
                             result.error().message);
  // The check must not create the file it was asked to look at, as opening with the create flag
  // would.
  EXPECT_FALSE(fs::exists(missing));
}

TEST(QuickCheckTest, StartedThreadRunsTheCheckInTheBackground) {
  TempDir dir;
  fs::path db = dir / "good.db";
  testing::make_sample_db(db, 100);
  log::Capture capture;
  // Declared after the capture and so destroyed before it: the thread is joined while the capture
  // still exists.
  IntegrityCheck check;
  ASSERT_TRUE(check.start(db).has_value());
  // Waits for the outcome (not a speed check: the bound only keeps a broken build from hanging).
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (capture.messages(kTarget, log::Level::kInfo).empty() &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(capture.messages(kTarget, log::Level::kInfo).size(), 1u);
}

TEST(QuickCheckTest, InterruptedCheckStopsAndLogsNothing) {
  TempDir dir;
  fs::path db = dir / "good.db";
  testing::make_sample_db(db, 100);
  CheckInterrupt interrupt;
  // The interrupt is raised before the check begins and must still stop it. A request that acted
  // only on a running statement would be lost here, and this small database would pass.
  interrupt.interrupt();
  auto result = run_quick_check(db, &interrupt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, SQLITE_INTERRUPT);

  log::Capture capture;
  integrity_check_thread(db, &interrupt);
  // No record of any level is allowed, since being stopped says nothing about the state of the
  // file.
  EXPECT_TRUE(capture.records().empty());
}

TEST(QuickCheckTest, StoppedCheckHasEndedWhenStopReturns) {
  TempDir dir;
  fs::path db = dir / "big.db";
  // Enough rows that a check is likely to be still running when it is stopped.
  testing::make_sample_db(db, 20000);
  log::Capture capture;
  for (int round = 0; round < 5; ++round) {
    {
      IntegrityCheck check;
      ASSERT_TRUE(check.start(db).has_value());
      // Rounds 0, 2 and 4 stop the check right after its start; rounds 1 and 3 let it run for 1
      // and 3 ms first, so the stop falls at different points.
      if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round));
    }  // interrupted and joined here
    // A check may have finished and logged before the stop, so the count is compared with itself
    // after a pause and not with zero.
    size_t seen = capture.records().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(capture.records().size(), seen) << "a check logged after its owner had gone";
  }
  // The file may be removed at once: no connection of the check is left open.
  fs::remove(db);
  EXPECT_FALSE(fs::exists(db));
}

}  // namespace
}  // namespace qx::datastore
