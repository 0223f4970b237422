// Duplicate removal against a store-backed server: page boundaries, one start time over a
// page, events cut at a page's end bound, the refusal and the report.
#include "sync/dedupe.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/temp_dir.h"
#include "tests/sync/engine/sync_support.h"

namespace qx::sync {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Times are in nanoseconds, so a bare duration of 1 or 2 in these tests means that many
// nanoseconds, not seconds.
constexpr int64_t kDedupeBase = 1'700'000'000 * kSecond;
const std::string kSynced = "w-synced-from-laptop";

// Holds at most one server at a time, over a database in the temporary directory. dir_ is declared
// before server_, so the server is destroyed first and the directory outlives it.
class DedupeTest : public ::testing::Test {
 protected:
  ~DedupeTest() override {
    if (server_) server_->store().close();
  }
  // The new store is opened before emplace destroys an earlier server, and the file name is fixed.
  // To serve twice in one test, close the store, reset server_ and remove the file first.
  void serve(const std::string& id, const std::vector<Event>& events) {
    auto store = store_with(dir_ / "server.db", bucket(id), events);
    server_.emplace(std::move(store), "me-1");
  }
  int64_t count(const std::string& id) { return *server_->get_event_count(id); }

  qx::testing::TempDir dir_;
  std::optional<StoreServer> server_;
};

TEST_F(DedupeTest, PagesAndBoundaries) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    // Counts each event read, copies included; `duplicates` counts only the copies beyond the one
    // that stays.
    uint64_t examined;
    size_t duplicates;
  };
  std::vector<Case> cases;
  {
    // 4998 distinct events plus copies of numbers 0 and 7 make 5000, with one copied event at the
    // oldest end.
    std::vector<Event> e;  // exactly 5000, two doubled
    for (int k = 0; k < 4998; ++k)
      e.push_back(ev(kDedupeBase + k * kSecond, kSecond, Json{{"i", k}}));
    e.push_back(ev(kDedupeBase, kSecond, Json{{"i", 0}}));
    e.push_back(ev(kDedupeBase + 7 * kSecond, kSecond, Json{{"i", 7}}));
    cases.push_back({"5000", e, 5000, 2});
  }
  {
    // The 5000 newer events start at base + 1 s to base + 5000 s and fill the first page, so both
    // events at the base are left for the second.
    std::vector<Event> e;  // 5001: the oldest alone on page 2, doubled there
    for (int k = 0; k < 5000; ++k)
      e.push_back(ev(kDedupeBase + (k + 1) * kSecond, kSecond, Json{{"i", k}}));
    e.push_back(ev(kDedupeBase, kSecond, Json{{"old", true}}));
    e.push_back(ev(kDedupeBase, kSecond, Json{{"old", true}}));
    cases.push_back({"5001+1", e, 5002, 1});
  }
  for (int n : {5000, 5001, 6000}) {
    std::vector<Event> e;  // all at one start time: one page, every duplicate found
    for (int k = 0; k < n; ++k) e.push_back(ev(kDedupeBase, kSecond, Json{{"i", k % 2500}}));
    // The data repeats every 2500 events, so 2500 stay and the rest are duplicates: 2500 of 5000,
    // 2501 of 5001 and 3500 of 6000.
    cases.push_back({"one time stamp", e, static_cast<uint64_t>(n), static_cast<size_t>(n - 2500)});
  }
  {
    // Key order makes no difference, so the first two are equal; 1.0 is not taken as equal to 1,
    // so the third stays and one duplicate is expected.
    std::vector<Event> e;  // keys in another order, 1 against 1.0
    e.push_back(ev(kDedupeBase, kSecond, Json::parse(R"({"a":1,"b":2})")));
    e.push_back(ev(kDedupeBase, kSecond, Json::parse(R"({"b":2,"a":1})")));
    e.push_back(ev(kDedupeBase, kSecond, Json::parse(R"({"a":1.0,"b":2})")));
    cases.push_back({"data forms", e, 3, 1});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses the same database file, so the old store is closed and its file removed
    // before serve() opens it again.
    if (server_) server_->store().close();
    server_.reset();
    fs::remove(dir_ / "server.db");
    serve(kSynced, c.events);
    auto found = find_duplicates(*server_, kSynced);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->events, c.examined);
    EXPECT_EQ(found->duplicates.size(), c.duplicates);
  }
}

TEST_F(DedupeTest, EventsCutAtThePageBoundAreComparedWhole) {
  std::vector<Event> e;
  // These 5000 events fill the first page and push both long ones to the next. If lengths cut at
  // that page's end were compared, 10 000 s and 20 000 s would look equal and one event would be
  // lost.
  for (int k = 1; k <= 5000; ++k) e.push_back(ev(kDedupeBase + k * kSecond, 1, Json{{"i", k}}));
  // One start, one data, different lengths, both reaching past the second page's end bound.
  e.push_back(ev(kDedupeBase, 10'000 * kSecond, Json{{"long", 1}}));
  e.push_back(ev(kDedupeBase, 20'000 * kSecond, Json{{"long", 1}}));
  serve(kSynced, e);
  auto found = find_duplicates(*server_, kSynced);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->events, 5002u);
  EXPECT_TRUE(found->duplicates.empty());
}

TEST_F(DedupeTest, LowestIdStaysAndTheCommand) {
  // Three events are identical; the fourth shares their start and data but lasts 2 ns, so it is no
  // duplicate.
  serve(kSynced,
        {ev(kDedupeBase, kSecond, Json{{"x", 1}}), ev(kDedupeBase, kSecond, Json{{"x", 1}}),
         ev(kDedupeBase, kSecond, Json{{"x", 1}}), ev(kDedupeBase, 2, Json{{"x", 1}})});
  ASSERT_TRUE(server_->create_bucket(bucket("first-hand")));
  // A genuine pair in a bucket without -synced-from- in its name: the runs below must leave both
  // events in place.
  ASSERT_TRUE(server_->insert_events(
      "first-hand", {ev(kDedupeBase, 1, Json::object()), ev(kDedupeBase, 1, Json::object())}));
  auto found = find_duplicates(*server_, kSynced);
  ASSERT_TRUE(found);
  auto events = *server_->get_events(kSynced, std::nullopt, std::nullopt, std::nullopt);
  std::vector<int64_t> ids;
  for (const auto& x : events) {
    // Filtering on the 1 s duration drops the 2 ns event and leaves the three equal ones. Sorted,
    // the first id is the one kept, and the other two must be reported.
    if (x.duration == Span::from_nanos(kSecond)) ids.push_back(*x.id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(found->duplicates, (std::vector<int64_t>{ids[1], ids[2]}));

  std::ostringstream out;
  // With no bucket list and no dry run the command refuses, and the count shows that nothing was
  // deleted.
  auto refused = run_dedupe(*server_, std::nullopt, false, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Refusing to delete from every -synced-from- bucket", 0), 0u);
  EXPECT_EQ(count(kSynced), 4);

  // A dry run needs no bucket list. The whole text is compared without clearing `out` first, so
  // the refused run must have written nothing there.
  ASSERT_TRUE(run_dedupe(*server_, std::nullopt, true, out));
  EXPECT_EQ(out.str(),
            "w-synced-from-laptop: 4 event(s), 2 duplicate(s) [dry-run, not deleted]\n"
            "Total: 2 duplicate(s) found across 1 bucket(s) [dry-run, nothing deleted — re-run "
            "without --dry-run to delete]\n");
  EXPECT_EQ(count(kSynced), 4);

  out.str("");
  // A bucket that is not a synced copy and one that does not exist are passed over without an
  // error or output, even when named.
  ASSERT_TRUE(run_dedupe(*server_, std::vector<std::string>{"first-hand", "nope"}, false, out));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(count("first-hand"), 2);

  // Naming the synced bucket permits the deletion: 4 events become 2. The first-hand bucket is not
  // counted in the total.
  ASSERT_TRUE(run_dedupe(*server_, std::vector<std::string>{kSynced, "first-hand"}, false, out));
  EXPECT_EQ(out.str(),
            "w-synced-from-laptop: 4 event(s), 2 duplicate(s)\n"
            "Total: 2 duplicate(s) deleted across 1 bucket(s)\n");
  EXPECT_EQ(count(kSynced), 2);
  EXPECT_EQ(count("first-hand"), 2);
  out.str("");
  ASSERT_TRUE(run_dedupe(*server_, std::nullopt, true, out));
  EXPECT_EQ(out.str(), "No duplicates found in 1 bucket(s)\n");
}

}  // namespace
}  // namespace qx::sync
