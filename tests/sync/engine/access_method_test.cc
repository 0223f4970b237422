// The store side of a copy: error forms, committed writes, whole events by id, and a peer file
// with overwritten pages failing rather than answering a short list.
#include "sync/engine/access_method.h"

#include <gtest/gtest.h>

#include <fstream>

#include "datastore/sync_stores.h"
#include "tests/datastore/store_support.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/engine/sync_support.h"

namespace qx::sync::engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Exercises DatastoreAccess over real database files in a temporary folder. The first test follows
// one bucket through creation, inserts, a heartbeat, cut and whole reads, and deletion, and counts
// rows over a second connection to see what has been committed. The second damages a closed file
// and reopens it as a peer, where reading must give an error.
TEST(DatastoreAccessTest, ErrorFormsAndCommittedWrites) {
  qx::testing::TempDir dir;
  const fs::path db = dir / "s.db";
  auto store = datastore::Datastore::open(db.string(), {});
  DatastoreAccess side(store);
  EXPECT_EQ(side.debug(), "Datastore()");
  EXPECT_EQ(side.get_bucket("nope").error(), datastore::DatastoreError::no_such_bucket("nope"));
  EXPECT_EQ(side.insert_events("nope", {ev(0, 1, Json::object())}).error(),
            "NoSuchBucket(\"nope\")");
  ASSERT_TRUE(side.create_bucket(bucket("b")).has_value());
  EXPECT_EQ(side.create_bucket(bucket("b")).error().kind,
            datastore::DatastoreError::Kind::kBucketAlreadyExists);
  ASSERT_TRUE(side.insert_events("b", {ev(0, kSecond, Json{{"a", 1}}),
                                       ev(2 * kSecond, kSecond, Json{{"a", 2}})})
                  .has_value());
  // The heartbeat starts at 3 s, just where the second event (2 s to 3 s) ends, and carries the
  // same data. It merges even with a pulse time of 0, so the count stays at 2.
  ASSERT_TRUE(side.heartbeat("b", ev(3 * kSecond, 0, Json{{"a", 2}}), 0.0).has_value());
  // Every write is committed when it returns: a second connection sees it.
  EXPECT_EQ(datastore::testing::committed_count(db, "SELECT COUNT(*) FROM events"), 2);
  EXPECT_EQ(*side.get_event_count("b"), 2);
  auto events = side.get_events("b", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(events.has_value());
  // The window runs from 0.5 s to 2.5 s and cuts each event to half a second. Fetching by id gives
  // the full second back.
  auto cut = side.get_events("b", Instant::from_unix_nanos(kSecond / 2),
                             Instant::from_unix_nanos(kSecond * 5 / 2), std::nullopt);
  ASSERT_EQ(cut->size(), 2u);
  auto whole = side.get_event("b", *cut->front().id);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->duration, Span::from_nanos(kSecond));
  EXPECT_EQ(cut->front().duration, Span::from_nanos(kSecond / 2));
  ASSERT_TRUE(side.delete_events("b", {*events->back().id}).has_value());
  EXPECT_EQ(datastore::testing::committed_count(db, "SELECT COUNT(*) FROM events"), 1);
  // An empty list of ids is a success that deletes nothing.
  EXPECT_TRUE(side.delete_events("b", {}).has_value());
  EXPECT_FALSE(side.get_event("b", 999).has_value());
  store.close();
}

TEST(DatastoreAccessTest, PeerWithOverwrittenPagesFailsInsteadOfAnsweringShort) {
  qx::testing::TempDir dir;
  const fs::path db = dir / "peer.db";
  {
    std::vector<Event> many;
    // This many rows make the file large enough for its middle to hold event data.
    for (int i = 0; i < 20000; ++i) {
      many.push_back(ev(i * kSecond, kSecond, Json{{"title", std::string(40, 'a' + i % 26)}}));
    }
    auto store = store_with(db, bucket("b"), many);
    store.close();
  }
  size_t size = fs::file_size(db);
  {
    // Overwrite pages in the middle of the file, where the events table's leaves lie.
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    // Opening for both reading and writing keeps the existing content, so only 32768 bytes from
    // the middle on change.
    f.seekp(static_cast<std::streamoff>(size / 2));
    std::string garbage(4096 * 8, '\x7f');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  auto peer = datastore::open_peer_datastore(db.string());
  // The start of the file is intact, so opening must still succeed and the error has to come from
  // the read.
  ASSERT_TRUE(peer.has_value()) << peer.error().debug();
  DatastoreAccess side(*peer);
  auto events = side.get_events("b", std::nullopt, std::nullopt, std::nullopt);
  // The message is evaluated only if the check fails, which is when there is a value to take the
  // size of.
  EXPECT_FALSE(events.has_value()) << events->size() << " events";
  peer->close();
}

}  // namespace
}  // namespace qx::sync::engine
