// The bucket copy store to store (a peer's file, read-only, into an empty staging database)
// against a raw SQLite copy of the same rows in the same run (ATTACH, INSERT … SELECT into an
// empty database of the store's schema). Four buckets; 100k and 1M events. The peak resident
// set after each size shows whether memory grows with the history.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "bench/temp_folder.h"
#include "datastore/datastore.h"
#include "datastore/sync_stores.h"
#include "platform/log.h"
#include "sync/engine/access_method.h"
#include "sync/engine/sync.h"

namespace qx::sync {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int kBuckets = 4;

using qx::bench::TempFolder;

// The folder is made on the first call and shared by both benchmarks. As a function-local static
// it is destroyed at normal program exit, which removes the peer files with it.
TempFolder& folder() {
  static TempFolder f;
  return f;
}

// A peer file of `events` events over four buckets, made once per size.
fs::path peer_file(int64_t events) {
  // Keyed by event count, so both benchmarks copy the same peer file for a given size and only the
  // first to ask for it pays for building it.
  static std::map<int64_t, fs::path> made;
  if (auto it = made.find(events); it != made.end()) return it->second;
  fs::path path = folder().file("peer-" + std::to_string(events) + ".db");
  auto store = datastore::Datastore::open(path.string(), {});
  for (int b = 0; b < kBuckets; ++b) {
    models::Bucket bucket;
    bucket.id = "bucket-" + std::to_string(b);
    bucket._type = "currentwindow";
    bucket.client = "bench";
    bucket.hostname = "peer-host";
    (void)store.call(datastore::request::CreateBucket{
        bucket});  // deliberately ignored: a failed setup shows as 0 rows
    std::vector<models::Event> batch;
    // Integer division: 100,000 events give 25,000 per bucket. A count that is not a multiple of
    // four would leave fewer rows than the n the benchmarks report.
    for (int64_t i = 0; i < events / kBuckets; ++i) {
      models::Event e;
      // Starts are 5 s apart and durations 4 s, so events within a bucket never overlap: i = 2
      // covers seconds 10 to 14 after the base time. Every bucket repeats the same times.
      e.timestamp = models::Instant::from_unix_nanos(1'700'000'000 * kSecond + i * 5 * kSecond);
      e.duration = models::Span::from_nanos(4 * kSecond);
      e.data = models::Json{{"app", "editor"}, {"title", "document " + std::to_string(i % 977)}};
      batch.push_back(std::move(e));
      if (batch.size() == 20000) {
        (void)store.call(datastore::request::InsertEvents{
            bucket.id, std::move(batch)});  // deliberately ignored, as above
        // A moved-from vector has no specified content, so it is cleared before it is filled
        // again.
        batch.clear();
      }
    }
    // The remainder: 25,000 events per bucket leave 5,000 after one full batch. An exact multiple
    // of 20,000 leaves nothing to insert.
    if (!batch.empty())
      (void)store.call(datastore::request::InsertEvents{bucket.id, std::move(batch)});  // as above
  }
  store.close();
  made[events] = path;
  return path;
}

// Linux gives ru_maxrss in kilobytes, hence the division. It is the high-water mark of the whole
// process and never falls, so it also covers earlier benchmarks and the building of the peer
// files.
double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_SyncBucketsPeerToStaging(benchmark::State& state) {
  log::set_level(log::Level::kWarn);
  const int64_t n = state.range(0);
  // Built before the loop, so its cost stays out of the timing.
  fs::path peer = peer_file(n);
  int run = 0;
  for (auto _ : state) {
    fs::path dest_path =
        folder().file("staging-" + std::to_string(n) + "-" + std::to_string(run++) + ".db");
    auto source_store = datastore::open_peer_datastore(peer.string());
    if (!source_store) {
      state.SkipWithError("peer open failed");
      return;
    }
    auto dest_store = datastore::open_staging_datastore(dest_path.string(), false);
    engine::DatastoreAccess source(*source_store), dest(dest_store);
    engine::SourceSide side;
    side.origin_device_id = "peer-device";
    auto r = engine::sync_buckets(source, dest, side, engine::SyncScope{});
    if (!r) state.SkipWithError(r.error().c_str());
    // Both stores are closed while the clock still runs, so the time covers opening, copying and
    // closing; only the removal of the file is left out.
    source_store->close();
    dest_store.close();
    state.PauseTiming();
    fs::remove(dest_path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_RawSqliteCopy(benchmark::State& state) {
  const int64_t n = state.range(0);
  fs::path peer = peer_file(n);
  int run = 0;
  for (auto _ : state) {
    fs::path dest_path =
        folder().file("raw-" + std::to_string(n) + "-" + std::to_string(run++) + ".db");
    state.PauseTiming();
    {
      // The schema is made with the clock stopped and closed before the raw connection opens the
      // file, whereas the other benchmark opens its staging store inside the timed region.
      auto schema = datastore::Datastore::open(dest_path.string(), {});
      schema.close();  // an empty database of the store's schema
    }
    state.ResumeTiming();
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(dest_path.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      // SQLite usually hands back a connection even when opening fails, and it must still be
      // closed; closing a null one does nothing.
      sqlite3_close_v2(c);
      state.SkipWithError("open failed");
      return;
    }
    // New bucket rows get their own ids, so events are matched by name: a peer event leads to its
    // bucket's name, then to the new row with the suffix, whose id it takes. Buckets must
    // therefore go in before events. One transaction holds both inserts.
    const std::string copy =
        "ATTACH DATABASE '" + peer.string() +
        "' AS peer;"
        "BEGIN;"
        "INSERT INTO buckets(name, type, client, hostname, created, data) "
        "  SELECT name || '-synced-from-peer-host', type, client, hostname, created, data "
        "  FROM peer.buckets;"
        "INSERT INTO events(bucketrow, starttime, endtime, data) "
        "  SELECT b.id, e.starttime, e.endtime, e.data FROM peer.events e "
        "  JOIN peer.buckets pb ON pb.id = e.bucketrow "
        "  JOIN buckets b ON b.name = pb.name || '-synced-from-peer-host';"
        "COMMIT;";
    if (sqlite3_exec(c, copy.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(c));
    }
    sqlite3_close_v2(c);
    state.PauseTiming();
    fs::remove(dest_path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

// One copy per size, measured in wall time so that waiting for the disk counts. The smaller size
// comes first because the peak can only rise.
BENCHMARK(BM_SyncBucketsPeerToStaging)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RawSqliteCopy)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace qx::sync
