// Helpers for the copy tests: stores on temporary files, events with distinct data, and an
// AccessMethod wrapper that records every call and can stop the process after n writes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "datastore/datastore.h"
#include "models/json/writer.h"
#include "models/time_text.h"
#include "sync/engine/access_method.h"
#include "sync/engine/sync_pass.h"

namespace qx::sync::testing {

using models::Bucket;
using models::Event;
using models::Instant;
using models::Json;
using models::Span;

// Times and durations in these helpers are int64_t nanoseconds. A present-day base such as
// 1'700'000'000 * kSecond is 1.7e18, under the int64_t limit of about 9.2e18, so adding days to it
// still fits.
inline constexpr int64_t kSecond = 1'000'000'000;

// Sets only the time stamp, duration and data; the other fields keep the defaults of Event.
inline Event ev(int64_t start_ns, int64_t dur_ns, Json data) {
  Event e;
  e.timestamp = Instant::from_unix_nanos(start_ns);
  e.duration = Span::from_nanos(dur_ns);
  e.data = std::move(data);
  return e;
}

// The host matters to the copy: a source bucket "w" with the default host arrives in the
// destination as "w-synced-from-laptop", the id the tests look up.
inline Bucket bucket(std::string id, std::string host = "laptop") {
  Bucket b;
  b.id = std::move(id);
  b._type = "currentwindow";
  b.client = "watcher";
  b.hostname = std::move(host);
  return b;
}

// A store on a file holding one bucket with the events (inserted in chunks).
inline datastore::Datastore store_with(const std::filesystem::path& path, const Bucket& b,
                                       const std::vector<Event>& events) {
  auto store = datastore::Datastore::open(path.string(), {});
  // EXPECT rather than ASSERT, since the ASSERT macros return without a value and so can't be used
  // in a function that returns a store.
  EXPECT_TRUE(store.call(datastore::request::CreateBucket{b}).has_value());
  // 45000 events go in as chunks of 20000, 20000 and 5000. With no events the loop doesn't run and
  // the bucket stays empty.
  for (size_t i = 0; i < events.size(); i += 20000) {
    std::vector<Event> chunk(
        events.begin() + static_cast<long>(i),
        events.begin() + static_cast<long>(std::min(events.size(), i + 20000)));
    EXPECT_TRUE(store.call(datastore::request::InsertEvents{b.id, std::move(chunk)}).has_value());
  }
  EXPECT_TRUE(store.call(datastore::request::ForceCommit{}).has_value());
  // The store is handed over still open, and closing it is left to the caller.
  return store;
}

// The model's view of a bucket: the sorted multiset of (timestamp, duration, data).
using Row = std::tuple<std::string, int64_t, std::string>;
// Event ids are left out, so a source event and its copy compare equal even where their stores
// number them differently.
inline std::vector<Row> rows_of(const std::vector<Event>& events) {
  std::vector<Row> rows;
  for (const auto& e : events) {
    rows.emplace_back(models::time_z(e.timestamp), e.duration.total_nanos_saturated(),
                      models::json::to_text(e.data));
  }
  // Sorting makes the order of the input irrelevant while repeats stay, so two equal vectors mean
  // the same events the same number of times.
  std::sort(rows.begin(), rows.end());
  return rows;
}

inline std::vector<Row> rows_in(const datastore::Datastore& store, const std::string& id) {
  auto events =
      store.call(datastore::request::GetEvents{id, std::nullopt, std::nullopt, std::nullopt, true});
  EXPECT_TRUE(events.has_value());
  // A failed read has already failed the test above; the empty result only avoids dereferencing an
  // error.
  return events ? rows_of(*events) : std::vector<Row>{};
}

// Forwards to another side, records the name of each call, and counts writes. With
// `kill_after_writes` set, the process kills itself when that many writes have returned.
// Used by one thread at a time.
class RecordingAccess final : public engine::AccessMethod {
 public:
  // Holds a reference, so the inner side must outlive this object. A new wrapper around the same
  // side starts again with no calls and zero writes.
  explicit RecordingAccess(engine::AccessMethod& inner) : inner_(inner) {}

  // In call order, each entry being the method name, for some followed by a space and the bucket
  // id or the number of items, as in "insert_events 5000".
  std::vector<std::string> calls;
  // Counts bucket creations, inserts, heartbeats and deletions that the inner side returned from,
  // failed ones included. A refused insert is recorded in `calls` but not counted here.
  int writes = 0;
  // The count is at least 1 when compared, so -1 never matches.
  int kill_after_writes = -1;
  // With `refuse_insert` set, that insert_events call (counting from 1) and every later one
  // fail without reaching the inner side.
  int refuse_insert = -1;

  std::string debug() const override { return inner_.debug(); }
  engine::TextResult<datastore::BucketMap> get_buckets() override {
    calls.push_back("get_buckets");
    return inner_.get_buckets();
  }
  datastore::StoreResult<Bucket> get_bucket(std::string_view id) override {
    calls.push_back("get_bucket " + std::string(id));
    return inner_.get_bucket(id);
  }
  datastore::StoreResult<void> create_bucket(const Bucket& b) override {
    calls.push_back("create_bucket " + b.id);
    return wrote(inner_.create_bucket(b));
  }
  engine::TextResult<std::vector<Event>> get_events(std::string_view id,
                                                    std::optional<Instant> start,
                                                    std::optional<Instant> end,
                                                    std::optional<uint64_t> limit) override {
    calls.push_back("get_events");
    return inner_.get_events(id, start, end, limit);
  }
  engine::TextResult<Event> get_event(std::string_view id, int64_t event_id) override {
    calls.push_back("get_event");
    return inner_.get_event(id, event_id);
  }
  engine::TextResult<void> insert_events(std::string_view id, std::vector<Event> events) override {
    // The size has to be read before the events are moved into the inner call.
    calls.push_back("insert_events " + std::to_string(events.size()));
    // The current call is already in `calls`, so it counts itself. With refuse_insert = 2 the
    // first call sees 1 and passes, the second sees 2 and is refused, and so is the third.
    if (refuse_insert > 0 && count("insert_events") >= refuse_insert) {
      return Err(std::string("insert refused"));
    }
    return wrote(inner_.insert_events(id, std::move(events)));
  }
  engine::TextResult<int64_t> get_event_count(std::string_view id) override {
    calls.push_back("get_event_count");
    return inner_.get_event_count(id);
  }
  engine::TextResult<void> heartbeat(std::string_view id, Event e, double pulsetime) override {
    calls.push_back("heartbeat");
    return wrote(inner_.heartbeat(id, std::move(e), pulsetime));
  }
  engine::TextResult<void> delete_events(std::string_view id, std::vector<int64_t> ids) override {
    calls.push_back("delete_events " + std::to_string(ids.size()));
    return wrote(inner_.delete_events(id, std::move(ids)));
  }

  // Matches by prefix, so "insert_events" finds "insert_events 5000", but "get_event" also counts
  // get_events and get_event_count.
  int count(std::string_view prefix) const {
    return static_cast<int>(std::count_if(
        calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }

 private:
  template <class R>
  R wrote(R r) {
    // The inner call is evaluated as the argument, so it has finished before the count goes up.
    ++writes;
    // SIGKILL can't be caught: no destructor or buffered flush runs, and the caller never sees the
    // result of this write. The whole process dies, so a test that sets the limit needs a child
    // process.
    if (writes == kill_after_writes) ::kill(::getpid(), SIGKILL);
    return r;
  }

  engine::AccessMethod& inner_;
};

// A local server made of a store and a fixed info (the pass's tests run store to store).
class StoreServer final : public engine::LocalServer {
 public:
  StoreServer(datastore::Datastore store, std::string device_id)
      : access_(std::move(store)), device_id_(std::move(device_id)) {}

  // `down` is read on each call, so a test can switch the server off and on again.
  engine::TextResult<models::Info> get_info() override {
    if (down) return Err(std::string("connection refused"));
    models::Info info;
    info.hostname = "this-host";
    info.device_id = device_id_;
    return info;
  }
  engine::TextResult<void> wait_for_server() override {
    // Counted before the check, so failed waits are included. Neither outcome really waits.
    ++waits;
    if (down) return Err(std::string("timed out waiting for the server"));
    return {};
  }
  std::string hostname() const override { return "this-host"; }
  std::string debug() const override { return "StoreServer()"; }
  // The bucket and event calls from here on ignore `down` and still reach the store.
  engine::TextResult<datastore::BucketMap> get_buckets() override { return access_.get_buckets(); }
  datastore::StoreResult<Bucket> get_bucket(std::string_view id) override {
    return access_.get_bucket(id);
  }
  datastore::StoreResult<void> create_bucket(const Bucket& b) override {
    return access_.create_bucket(b);
  }
  engine::TextResult<std::vector<Event>> get_events(std::string_view id,
                                                    std::optional<Instant> start,
                                                    std::optional<Instant> end,
                                                    std::optional<uint64_t> limit) override {
    return access_.get_events(id, start, end, limit);
  }
  engine::TextResult<Event> get_event(std::string_view id, int64_t event_id) override {
    return access_.get_event(id, event_id);
  }
  engine::TextResult<void> insert_events(std::string_view id, std::vector<Event> events) override {
    return access_.insert_events(id, std::move(events));
  }
  engine::TextResult<int64_t> get_event_count(std::string_view id) override {
    return access_.get_event_count(id);
  }
  engine::TextResult<void> heartbeat(std::string_view id, Event e, double pulsetime) override {
    return access_.heartbeat(id, std::move(e), pulsetime);
  }
  engine::TextResult<void> delete_events(std::string_view id, std::vector<int64_t> ids) override {
    return access_.delete_events(id, std::move(ids));
  }

  bool down = false;
  int waits = 0;
  // Lets a test read the stored rows directly, for example through rows_in; the reference is valid
  // only while this server exists.
  const datastore::Datastore& store() const { return access_.store(); }

 private:
  engine::DatastoreAccess access_;
  std::string device_id_;
};

}  // namespace qx::sync::testing
