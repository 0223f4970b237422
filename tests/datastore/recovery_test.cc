/*
 * Checks that recover_history merges the buckets and events of a source database into a target
 * one, exactly once per label. The fixture fills a fresh target, each test builds its own source
 * through a DirectStore, and the results are read back from the returned counts, the database
 * rows, the marker keys and the captured log. Two kinds of failure are kept apart: bad content
 * inside a readable source gives a successful result with zero counts and a warning, while a
 * missing target, an occupied backup path or a source that is not a database gives an error.
 */
#include "datastore/recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/log.h"
#include "tests/datastore/db_files.h"
#include "tests/support/temp_dir.h"

namespace qx::datastore {
namespace {

namespace fs = std::filesystem;
using models::Json;
using testing::DirectStore;
using testing::make_bucket;
using testing::make_event;

// Log target by which captured messages are filtered; it has nothing to do with target_, the
// database merged into.
constexpr std::string_view kTarget = "qx_datastore::recovery";
// Base time in Unix seconds. target_events subtracts it, so an event at kT + 20 prints as "20".
constexpr int64_t kT = 1'700'000'000;

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DirectStore target(target_);
    target.add_bucket(make_bucket("shared", "window"));
    target.add("shared", {make_event(kT, 1000, Json{{"app", "a"}}),
                          make_event(kT + 10, 1000, Json{{"app", "b"}})});
  }

  // Events of a bucket in the target as (start s, data) pairs, newest first.
  std::vector<std::string> target_events(const std::string& bucket) {
    DirectStore target(target_);
    std::vector<std::string> out;
    for (const models::Event& e : target.all(bucket)) {
      out.push_back(std::to_string(e.timestamp.unix_seconds() - kT) + " " + e.data.dump());
    }
    return out;
  }
  // Counts the rows that record finished merges, one for each label merged so far. The WHERE
  // clause travels inside the table argument of count_rows.
  int64_t markers() {
    return testing::count_rows(target_, "key_value WHERE key LIKE 'windows_recovery:%'");
  }

  // Must stay declared before the two paths, because members are initialized in declaration order
  // and both paths are built from it.
  qx::testing::TempDir dir_;
  fs::path target_ = dir_ / "target.db";
  fs::path source_ = dir_ / "source.db";
};

TEST_F(RecoveryTest, MergesOnceDeduplicatingEvents) {
  {
    DirectStore source(source_);
    // Same id as the fixture's bucket but another type, so the type read after the merge shows
    // which side wins.
    source.add_bucket(make_bucket("shared", "other-type"));
    source.add("shared", {make_event(kT + 10, 1000, Json{{"app", "b"}}),  // in the target
                          make_event(kT + 20, 1000, Json{{"app", "c"}}),
                          make_event(kT + 20, 1000, Json{{"app", "c"}}),  // twice in the source
                          make_event(kT + 10, 1001, Json{{"app", "b"}})});
    source.add_bucket(make_bucket("only-source", "afk"));
    source.add("only-source", {make_event(kT, 5000, Json{{"status", "afk"}})});
  }
  // Taken after the inner scope has destroyed the source store, so the later comparison sees only
  // what the merge itself did to the file.
  auto source_bytes = platform::read_file(source_).value();
  auto first = recover_history(target_, source_, dir_ / "backup-1.db", "old-location");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  // One bucket created (only-source), three events added and two skipped. Added are one "c", the
  // "b" with 1001 and the afk event; skipped are the "b" already in the target and the second "c".
  EXPECT_EQ(*first, (RecoveryCounts{1, 3, 2}));
  // The two "b" lines look alike because target_events prints only start and data; the events
  // differ in 1000 against 1001, which is enough to keep both.
  EXPECT_EQ(target_events("shared"),
            (std::vector<std::string>{R"(20 {"app":"c"})", R"(10 {"app":"b"})", R"(10 {"app":"b"})",
                                      R"(0 {"app":"a"})"}));
  EXPECT_EQ(target_events("only-source"), std::vector<std::string>{R"(0 {"status":"afk"})"});
  {
    DirectStore target(target_);
    // The target's own bucket keeps its fields; the new one has the source's.
    EXPECT_EQ(target.instance().buckets.at("shared")._type, "window");
    EXPECT_EQ(target.instance().buckets.at("only-source")._type, "afk");
  }
  EXPECT_EQ(markers(), 1);
  // The backup shows the target as it was before the merge.
  EXPECT_EQ(testing::count_rows(dir_ / "backup-1.db", "events"), 2);
  EXPECT_EQ(platform::read_file(source_).value(), source_bytes);

  // The same label again: nothing happens, not even a backup.
  auto target_bytes = platform::read_file(target_).value();
  auto second = recover_history(target_, source_, dir_ / "backup-2.db", "old-location");
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(*second, RecoveryCounts{});
  EXPECT_FALSE(fs::exists(dir_ / "backup-2.db"));
  EXPECT_EQ(platform::read_file(target_).value(), target_bytes);

  // Another label is another source: merged again, everything now a duplicate.
  auto third = recover_history(target_, source_, dir_ / "backup-3.db", "elsewhere");
  ASSERT_TRUE(third.has_value()) << third.error().text;
  // All five source events, four in shared and one in only-source, now match rows in the target,
  // and both buckets exist.
  EXPECT_EQ(*third, (RecoveryCounts{0, 0, 5}));
  EXPECT_EQ(markers(), 2);
}

TEST_F(RecoveryTest, UnreadableSourceEventsLeaveTargetUnchanged) {
  {
    DirectStore source(source_);
    source.add_bucket(make_bucket("new-bucket"));
    source.add("new-bucket", {make_event(kT, 1000)});
    // An empty array is valid JSON but is rejected as event data, so the failure comes while
    // events are being merged, after the bucket was created.
    ASSERT_TRUE(source.connection().execute("UPDATE events SET data = '[]'").has_value());
  }
  log::Capture capture;
  auto result = recover_history(target_, source_, dir_ / "backup.db", "src");
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(*result, RecoveryCounts{});
  auto warnings = capture.messages(kTarget, log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("History recovery source " + source_.string() +
                                      " has unreadable event content (Corrupt event in bucket "
                                      "new-bucket: "))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("); leaving it untouched for manual recovery"));
  EXPECT_EQ(testing::count_rows(target_, "buckets"), 1);  // the created bucket was rolled back
  // With no marker written, the label does not count as merged. The backup checked next exists all
  // the same, since it is made before the merge.
  EXPECT_EQ(markers(), 0);
  EXPECT_TRUE(fs::exists(dir_ / "backup.db"));
}

TEST_F(RecoveryTest, UninspectableSourceIsLeftForManualRecovery) {
  {
    DirectStore source(source_);
    source.add_bucket(make_bucket("b"));
    // Here the bucket row itself is damaged, which gives the "uninspectable" warning instead of
    // the one about event content.
    ASSERT_TRUE(source.connection().execute("UPDATE buckets SET data = '[1]'").has_value());
  }
  log::Capture capture;
  auto result = recover_history(target_, source_, dir_ / "backup.db", "src");
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(*result, RecoveryCounts{});
  auto warnings = capture.messages(kTarget, log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("History recovery source " + source_.string() +
                                      " is uninspectable (InternalError(\""))
      << warnings[0];
  EXPECT_EQ(markers(), 0);
}

TEST_F(RecoveryTest, FailuresBeforeTheMergeAreErrors) {
  {
    DirectStore source(source_);
    source.add_bucket(make_bucket("b"));
  }
  auto missing = recover_history(dir_ / "missing.db", source_, dir_ / "backup.db", "src");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "Database recovery failed: unable to open database file");
  // SQLite can create a database file on open, so this makes sure a mistyped target path leaves no
  // empty database behind.
  EXPECT_FALSE(fs::exists(dir_ / "missing.db"));

  // An existing file at the backup path stops the recovery and keeps its content; it is never
  // overwritten.
  ASSERT_TRUE(platform::write_file_atomic(dir_ / "taken.db", "keep").has_value());
  auto taken = recover_history(target_, source_, dir_ / "taken.db", "src");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().text, "File exists");
  EXPECT_EQ(platform::read_file(dir_ / "taken.db").value(), "keep");

  // Plain text with no SQLite header: unlike damaged rows in a real database, this is returned as
  // an error and not merely logged.
  ASSERT_TRUE(platform::write_file_atomic(dir_ / "notes.txt", std::string(5000, 'x')).has_value());
  auto foreign = recover_history(target_, dir_ / "notes.txt", dir_ / "backup.db", "src");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().text, "file is not a database");
  // Still only the fixture's "shared" bucket, so none of the three failed calls merged anything.
  EXPECT_EQ(testing::count_rows(target_, "buckets"), 1);
  EXPECT_EQ(markers(), 0);
}

}  // namespace
}  // namespace qx::datastore
