// The handle: the exchange with its worker, copies shared between threads, and the read-only
// URI of peer databases.
#include "datastore/datastore.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "datastore/internal/read_only_uri.h"
#include "tests/datastore/store_support.h"
#include "tests/support/temp_dir.h"

namespace qx::datastore {
namespace {

using testing::bucket_named;
using testing::event_at;
using testing::Json;

TEST(ReadOnlyUriTest, EscapesAndShapesThePath) {
  struct Case {
    const char* path;
    const char* uri;
  };
  const Case cases[] = {
      {"/tmp/a#b.db", "file:///tmp/a%23b.db?mode=ro&immutable=1"},
      {"/tmp/a%3F?.db", "file:///tmp/a%253F%3F.db?mode=ro&immutable=1"},
      {R"(/x/C:\y&mode=rw.db)", "file:///x/C%3A%5Cy%26mode%3Drw.db?mode=ro&immutable=1"},
      {"//srv/x.db", "file:////srv/x.db?mode=ro&immutable=1"},
      {"data/x y.db", "file:data/x%20y.db?mode=ro&immutable=1"},
      {"/t/\xc3\xa9~_-.db", "file:///t/%C3%A9~_-.db?mode=ro&immutable=1"},
  };
  for (const Case& k : cases) EXPECT_EQ(read_only_uri(k.path), k.uri) << k.path;
}

TEST(ReadOnlyStoreTest, ServesAnImmutableFileWithoutWritingIt) {
  qx::testing::TempDir dir;
  // The space and '#' give a name that needs escaping: in a raw URI the '#' would end the path.
  std::filesystem::path db = dir / "peer #1.db";
  {
    Datastore writer = Datastore::open(db.string(), {});
    ASSERT_TRUE(writer.call(request::CreateBucket{bucket_named("p")}).has_value());
    ASSERT_TRUE(writer.call(request::InsertEvents{"p", {event_at(0, 1)}}).has_value());
    // immutable=1 makes SQLite skip locks and change checks, so the writer has to finish before
    // the peer opens the file; a late write would also move the time taken next.
    writer.close();
  }
  auto before = std::filesystem::last_write_time(db);
  StartSettings s;
  s.mode = OpenMode::kReadOnly;
  s.path = db.string();
  Datastore peer = Datastore::start(std::move(s));
  auto events = peer.call(request::GetEvents{"p", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(events.has_value()) << events.error().debug();
  EXPECT_EQ(events->size(), 1u);
  EXPECT_FALSE(peer.call(request::InsertEvents{"p", {event_at(5, 1)}}).has_value());
  peer.close();
  EXPECT_EQ(std::filesystem::last_write_time(db), before);
}

// Each thread puts its own number into its own bucket and checks it in the reply, so a reply
// handed to the wrong caller would show another t.
TEST(DatastoreHandleTest, CopiesOnManyThreadsEachGetTheirOwnReply) {
  qx::testing::TempDir dir;
  Datastore store = Datastore::open((dir / "mt.db").string(), {});
  constexpr int kThreads = 6, kEach = 40;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(
        store.call(request::CreateBucket{bucket_named("b" + std::to_string(t))}).has_value());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([copy = store, t] {
      std::string id = "b" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        auto r = copy.call(request::InsertEvents{id, {event_at(i, 1, Json{{"t", t}})}});
        // A failed ASSERT ends only this thread's lambda; the other threads go on and are still
        // joined.
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ((*r)[0].data, (Json{{"t", t}}));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(
        *store.call(request::GetEventCount{"b" + std::to_string(t), std::nullopt, std::nullopt}),
        kEach);
  }
  // Raw reads give the same request with events as stored; plain reads cut them.
  auto cut = store.call(request::GetEvents{"b0", testing::at_seconds(0.5), std::nullopt, 1});
  auto raw = store.call(request::GetEvents{"b0", testing::at_seconds(0.5), std::nullopt, 1, true});
  ASSERT_TRUE(cut && raw);
  // Limit 1 picks the newest event, at 39 s, which starts after 0.5 s, so there is nothing to cut
  // and both modes agree.
  EXPECT_EQ((*raw)[0].timestamp, (*cut)[0].timestamp);
  // Only the event from 0 to 1 s overlaps this range: cut, it keeps 0.7 - 0.5 = 0.2 s; raw, its
  // whole 1 s.
  auto first_cut =
      store.call(request::GetEvents{"b0", testing::at_seconds(0.5), testing::at_seconds(0.7), 1});
  auto first_raw = store.call(
      request::GetEvents{"b0", testing::at_seconds(0.5), testing::at_seconds(0.7), 1, true});
  EXPECT_EQ((*first_cut)[0].duration.seconds(), 0.2);
  EXPECT_EQ((*first_raw)[0].duration.seconds(), 1.0);
  EXPECT_EQ(store.debug(), "Datastore()");
}

TEST(DatastoreHandleTest, MovedFromHandleFailsToSend) {
  qx::testing::TempDir dir;
  Datastore store = Datastore::open((dir / "m.db").string(), {});
  Datastore moved = std::move(store);
  EXPECT_TRUE(moved.call(request::GetBuckets{}).has_value());
  // The worker still runs, as the call through moved shows; the error means only that this handle
  // has nothing left to send through.
  EXPECT_EQ(
      store.call(request::GetBuckets{}).error(),  // NOLINT: use after move is the point
      DatastoreError::internal("Failed to send request, datastore worker is gone: SendError"));
}

}  // namespace
}  // namespace qx::datastore
