// Destination naming: origin sanitising, the lookups a pull and a push make by case, the
// refusals, and the peer's device id kept in pulled buckets.
#include "sync/engine/destination.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "sync/engine/sync.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/engine/sync_support.h"

namespace qx::sync::engine {
namespace {

using namespace testing;

// Checks how a source bucket is matched to a destination bucket, from cleaning the host name to
// the exact sequence of store calls. The fixture runs resolve_destination on a real datastore
// through a recording layer, so a test can compare both the bucket returned and the lookups made
// on the way. A pull tries the raw id, then the sanitised id, then the list of all buckets, and
// creates one only when these find nothing. Later calls in a test see the buckets left by earlier
// ones, so their order matters.
TEST(SanitizeOriginTest, Table) {
  // A run of refused characters becomes one underscore and is dropped at either end: "Host (2)"
  // gives "host_2". Underscores already in the input stay, so "a_ b" keeps its own and gains one
  // for the space. The split literals stop a hex escape from swallowing a following letter such as
  // B or e.
  const std::pair<const char*, const char*> cases[] = {
      {"   ", "unknown"},
      {"...()", "unknown"},
      {"", "unknown"},
      {"My-Laptop.local", "my-laptop_local"},
      {"Host (2)", "host_2"},
      {"a__b", "a__b"},
      {"a_ b", "a__b"},
      {"\xC3\x9C"
       "BER",
       "ber"},
      {"\xE2\x80\x83office\xE3\x80\x80", "office"},  // Unicode white space trimmed
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},  // the Kelvin sign lower-cases to k
      {"x\xC3\xA9\xC3\xA9y", "x_y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_origin(in), out) << in;
  EXPECT_TRUE(is_synced_from_bucket("x-synced-from-y"));
  EXPECT_FALSE(is_synced_from_bucket("x-synced-fromy"));
}

class ResolveTest : public ::testing::Test {
 protected:
  ResolveTest()
      : store_(datastore::Datastore::open((dir_ / "server.db").string(), {})),
        access_(store_),
        rec_(access_) {}
  // The store is closed here, before the members go; dir_ is declared first, so the folder
  // outlives the database file in it.
  ~ResolveTest() override { store_.close(); }

  // Writes to the store directly, so buckets set up this way don't show in rec_.calls.
  void add(Bucket b) { ASSERT_TRUE(store_.call(datastore::request::CreateBucket{b}).has_value()); }
  TextResult<Bucket> resolve(const Bucket& src, bool push = false,
                             std::optional<std::string> device = std::string("dev-1")) {
    // Clearing first means rec_.calls holds the calls of the latest resolve only.
    rec_.calls.clear();
    return resolve_destination(rec_, src, push, device);
  }

  qx::testing::TempDir dir_;
  datastore::Datastore store_;
  DatastoreAccess access_;
  RecordingAccess rec_;
};

TEST_F(ResolveTest, FirstPullCreatesTheSanitisedBucketThenFindsIt) {
  // The origin recorded in the data, "Office PC", names the destination, while the host name "x"
  // is just carried over to the new bucket.
  Bucket src = bucket("w", "x");
  src.data = Json{{"$qx.sync.origin", "Office PC"}, {"k", 1}};
  auto created = resolve(src);
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(
      rec_.calls,
      (std::vector<std::string>{
          "get_bucket w-synced-from-Office PC", "get_bucket w-synced-from-office_pc", "get_buckets",
          "create_bucket w-synced-from-office_pc", "get_bucket w-synced-from-office_pc"}));
  EXPECT_EQ(created->id, "w-synced-from-office_pc");
  EXPECT_EQ(created->hostname, "x");
  EXPECT_EQ(
      created->data,
      (Json{{"$qx.sync.origin", "Office PC"}, {"$qx.sync.origin_device_id", "dev-1"}, {"k", 1}}));
  // The raw id still misses and the sanitised id now hits, hence two calls and no listing.
  auto again = resolve(src);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(rec_.calls.size(), 2u);
}

TEST_F(ResolveTest, LookupCases) {
  Bucket raw_exists = bucket("a-synced-from-unknown", "unknown");
  add(raw_exists);
  // A bucket under its raw id is used even when its origin sanitises to "unknown".
  auto r = resolve(bucket("a", "unknown"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(rec_.calls.size(), 1u);

  auto refused = resolve(bucket("b", " ?? "));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Bucket 'b' hostname sanitizes to the unknown sentinel; refusing to sync it without "
            "provenance");
  // The host name is judged by itself: a usable recorded origin doesn't rescue one that sanitises
  // to "unknown".
  Bucket usable_origin = bucket("b", "!!");
  usable_origin.data = Json{{"$qx.sync.origin", "good"}};
  EXPECT_FALSE(resolve(usable_origin).has_value());

  // A recorded origin of the wrong type is an error, not a reason to fall back to the host name
  // "h".
  Bucket non_string = bucket("c", "h");
  non_string.data = Json{{"$qx.sync.origin", 42}};
  EXPECT_EQ(resolve(non_string).error(), "Bucket 'c' has a non-string $qx.sync.origin: 42");

  // Neither "Lap Top" nor "lap_top" gives this bucket's id, so it is found only through the
  // listing, where its origin also sanitises to "lap_top".
  Bucket old = bucket("d-synced-from-LAP TOP", "h");
  old.data = Json{{"$qx.sync.origin", "LAP TOP"}};
  add(old);
  log::Capture capture;
  auto reused = resolve(bucket("d", "Lap Top"));
  ASSERT_TRUE(reused.has_value()) << reused.error();
  EXPECT_EQ(reused->id, "d-synced-from-LAP TOP");
  EXPECT_EQ(capture.messages(kSyncTarget, log::Level::kInfo),
            std::vector<std::string>{
                "   \u21a9  Reusing pre-sanitization bucket 'd-synced-from-LAP TOP' for 'd'"});

  // Now two buckets share "lap_top". The call refuses and names both, since choosing one could
  // split or mix a history.
  Bucket old2 = bucket("d-synced-from-lap.top", "h");
  old2.data = Json{{"$qx.sync.origin", "lap top"}};
  add(old2);
  auto several = resolve(bucket("d", "Lap Top!"));
  ASSERT_FALSE(several.has_value());
  EXPECT_EQ(several.error(),
            "Cannot resolve destination for 'd': 2 pre-sanitization buckets share sanitized origin "
            "'lap_top': [\"d-synced-from-LAP TOP\", \"d-synced-from-lap.top\"]; deduplicate "
            "manually");
}

TEST_F(ResolveTest, AFoundBucketKeepsTheDeviceItRecords) {
  Bucket src = bucket("w", "laptop");
  auto first = resolve(src, false, std::string("dev-1"));
  ASSERT_TRUE(first.has_value()) << first.error();
  // Another device of that host name finds the same bucket, unchanged: whether it may write
  // there is the origin check's question.
  auto other = resolve(src, false, std::string("dev-2"));
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(other->id, "w-synced-from-laptop");
  EXPECT_EQ(other->data.at(std::string(kOriginDeviceKey)), "dev-1");
  // "laptop" is already in sanitised form, so the raw and the sanitised id are the same and one
  // lookup is enough.
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"get_bucket w-synced-from-laptop"});
}

TEST_F(ResolveTest, PushUsesTheSameIdAndDropsProvenance) {
  Bucket src = bucket("aw-window", "My Host");
  src.data = Json{{"$qx.sync.origin", "x"}, {"keep", true}};
  // A push has no peer device to record. It looks up the source's own id without a suffix, and the
  // new bucket gets the sanitised host name.
  auto pushed = resolve(src, true, std::nullopt);
  ASSERT_TRUE(pushed.has_value()) << pushed.error();
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"get_bucket aw-window", "create_bucket aw-window",
                                                  "get_bucket aw-window"}));
  EXPECT_EQ(pushed->data, (Json{{"keep", true}}));
  EXPECT_EQ(pushed->hostname, "my_host");
}

}  // namespace
}  // namespace qx::sync::engine
