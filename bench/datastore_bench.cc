// The store against raw SQLite in the same run: heartbeats through a Datastore (merges and new
// events) against the same statements on one connection with the same schema and pragmas,
// committed every 100 events; and range reads on a bucket of 1M events against the raw SELECT
// of the same rows. The store benchmarks run with polling off and on (the last argument: how
// many microseconds worker and caller poll before sleeping; 0 leaves the caller's default
// reply poll, -1 turns every poll off), a reader's range reads alone and beside the writer
// stand beside the same raw reads, and an idle store's CPU use is
// measured over wall time. Loading the bucket list of the big store (the bounds of every
// bucket) stands beside the grouped join it replaced, and a reader of 20,000 buckets is timed
// per request with and without another connection committing in between.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "bench/temp_folder.h"
#include "datastore/datastore.h"
#include "datastore/internal/events.h"
#include "datastore/internal/schema.h"
#include "datastore/sqlite/connection.h"
#include "models/json/writer.h"

namespace qx::datastore {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int kEventsInBigBucket = 1'000'000;
constexpr int64_t kBigStep = 5 * kSecond;  // one event every 5 s: about 58 days
constexpr int kNewEventEvery = 10;         // 9 merges, then new data

using qx::bench::TempFolder;

TempFolder& folder() {
  static TempFolder f;
  return f;
}

models::Json data_of(int64_t n) {
  return models::Json{{"app", "editor"}, {"title", "document " + std::to_string(n)}};
}

models::Event event_at_nanos(int64_t start, int64_t duration, models::Json data) {
  models::Event e;
  e.timestamp = models::Instant::from_unix_nanos(start);
  e.duration = models::Span::from_nanos(duration);
  e.data = std::move(data);
  return e;
}

sqlite::Connection open_raw(const std::string& path) {
  auto c = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate);
  if (!c) std::abort();
  (void)c->set_busy_timeout(std::chrono::seconds(5));  // ignored: a benchmark helper
  (void)c->query_text("PRAGMA journal_mode=WAL");
  (void)c->execute("PRAGMA synchronous=FULL");
  auto instance = migrate_schema(*c, true);
  if (!instance) std::abort();
  return std::move(*c);
}

// spin_us: how long worker and caller poll (StartSettings::spin), the caller's reply poll left
// at its default; -1: no polling at all.
Datastore start_store(const std::string& path, int64_t spin_us) {
  StartSettings s;
  s.mode = OpenMode::kFile;
  s.path = path;
  s.spin = std::chrono::microseconds(std::max<int64_t>(spin_us, 0));
  if (spin_us < 0) s.reply_spin = std::chrono::nanoseconds(0);
  return Datastore::start(std::move(s));
}

// The bucket "w" that the heartbeat benchmarks write into.
void create_bucket_w(const Datastore& store) {
  models::Bucket b;
  b.id = "w";
  b._type = "t";
  b.client = "c";
  b.hostname = "h";
  if (!store.call(request::CreateBucket{b})) std::abort();
}

// ---- Heartbeats

void BM_HeartbeatRawSqlite(benchmark::State& state) {
  static int run = 0;
  sqlite::Connection c = open_raw(folder().file("hb-raw-" + std::to_string(run++) + ".db"));
  (void)c.execute(
      "INSERT INTO buckets (name, type, client, hostname, created, data) "
      "VALUES ('w', 't', 'c', 'h', '2024-01-01 00:00:00+00:00', '{}')");
  const char* insert =
      "\n                INSERT OR REPLACE INTO events(bucketrow, id, starttime, endtime, data)"
      "\n                VALUES (?1, ?2, ?3, ?4, ?5)";
  const char* update =
      "\n                UPDATE events"
      "\n                SET starttime = ?2, endtime = ?3, data = ?4"
      "\n                WHERE bucketrow = ?1 AND id = ?5"
      "\n            ";
  int64_t i = 0, last_id = 0, last_start = 0, uncommitted = 0;
  (void)c.execute("BEGIN IMMEDIATE");
  for (auto _ : state) {
    int64_t t = i * kSecond;
    std::string data = models::json::to_text(data_of(i / kNewEventEvery));
    if (i % kNewEventEvery == 0) {
      auto s = c.prepare_cached(insert);
      (void)(*s)->bind(1, int64_t{1});
      (void)(*s)->bind_null(2);
      (void)(*s)->bind(3, t);
      (void)(*s)->bind(4, t);
      (void)(*s)->bind(5, std::string_view(data));
      (void)(*s)->execute();
      last_id = c.last_insert_rowid();
      last_start = t;
    } else {
      auto s = c.prepare_cached(update);
      (void)(*s)->bind(1, int64_t{1});
      (void)(*s)->bind(2, last_start);
      (void)(*s)->bind(3, t);
      (void)(*s)->bind(4, std::string_view(data));
      (void)(*s)->bind(5, last_id);
      (void)(*s)->execute();
    }
    if (++uncommitted >= 100) {
      (void)c.execute("COMMIT");
      (void)c.execute("BEGIN IMMEDIATE");
      uncommitted = 0;
    }
    ++i;
  }
  (void)c.execute("COMMIT");
  state.SetItemsProcessed(state.iterations());
}

void BM_HeartbeatDatastore(benchmark::State& state) {
  static int run = 0;
  Datastore store =
      start_store(folder().file("hb-store-" + std::to_string(run++) + ".db"), state.range(0));
  create_bucket_w(store);
  int64_t i = 0;
  for (auto _ : state) {
    auto r = store.call(
        request::Heartbeat{"w", event_at_nanos(i * kSecond, 0, data_of(i / kNewEventEvery)), 2});
    if (!r) state.SkipWithError("heartbeat failed");
    ++i;
  }
  store.close();
  state.SetItemsProcessed(state.iterations());
}

// ---- Range reads on a bucket of 1M events

struct BigBucket {
  std::string path;
  int64_t first = 1'700'000'000 * kSecond;
  int64_t last_start() const { return first + (kEventsInBigBucket - 1) * kBigStep; }
};

const BigBucket& big_bucket() {
  static BigBucket big = [] {
    BigBucket b;
    b.path = folder().file("big.db");
    sqlite::Connection c = open_raw(b.path);
    (void)c.execute(
        "INSERT INTO buckets (name, type, client, hostname, created, data) "
        "VALUES ('big', 't', 'c', 'h', '2024-01-01 00:00:00+00:00', '{}')");
    (void)c.execute("BEGIN");
    auto s =
        c.prepare("INSERT INTO events(bucketrow, starttime, endtime, data) VALUES (1, ?1, ?2, ?3)");
    for (int i = 0; i < kEventsInBigBucket; ++i) {
      int64_t t = b.first + i * kBigStep;
      std::string data = models::json::to_text(data_of(i % 500));
      (void)s->bind(1, t);
      (void)s->bind(2, t + 4 * kSecond);
      (void)s->bind(3, std::string_view(data));
      (void)s->execute();
      s->reset();
    }
    (void)c.execute("COMMIT");
    return b;
  }();
  return big;
}

// The three reads: limit 1, the last hour, one whole day (in the middle of the bucket).
struct Range {
  std::optional<int64_t> start, end;
  std::optional<uint64_t> limit;
};

Range range_of(int which) {
  const BigBucket& b = big_bucket();
  switch (which) {
    case 0:
      return {std::nullopt, std::nullopt, 1};
    case 1:
      return {b.last_start() - 3600 * kSecond, std::nullopt, std::nullopt};
    default: {
      int64_t day = b.first + 20 * 86400 * kSecond;
      return {day, day + 86400 * kSecond, std::nullopt};
    }
  }
}

const char* range_label(int which) {
  static const char* kLabels[] = {"limit 1", "last hour", "one day"};
  return kLabels[which];
}

void BM_GetEventsRawSqlite(benchmark::State& state) {
  const BigBucket& b = big_bucket();
  auto c = sqlite::Connection::open(b.path, sqlite::kOpenReadOnly);
  auto instance = migrate_schema(*c, false);
  const models::Bucket& bucket = instance->buckets.at("big");
  Range r = range_of(static_cast<int>(state.range(0)));
  int64_t lo = r.start.value_or(INT64_MIN), hi = r.end.value_or(INT64_MAX);
  std::string sql =
      "SELECT id, starttime, endtime, data\n             FROM " +
      std::string(events_table(6, use_endtime_index(bucket, lo, hi, r.limit.has_value()))) +
      "\n             WHERE bucketrow = ?1 AND endtime >= ?2 AND starttime <= ?3\n"
      "             ORDER BY starttime DESC, endtime ASC, id ASC LIMIT ?4";
  (void)c->execute("BEGIN");
  size_t rows = 0;
  for (auto _ : state) {
    auto s = c->prepare_cached(sql);
    (void)(*s)->bind(1, int64_t{1});
    (void)(*s)->bind(2, lo);
    (void)(*s)->bind(3, hi);
    (void)(*s)->bind(4, r.limit ? static_cast<int64_t>(*r.limit) : int64_t{-1});
    rows = 0;
    while (*(*s)->step()) {
      int64_t id = (*s)->column_int64(0), st = (*s)->column_int64(1), en = (*s)->column_int64(2);
      std::string data((*s)->column_text(3));
      benchmark::DoNotOptimize(id + st + en);
      benchmark::DoNotOptimize(data);
      ++rows;
    }
  }
  state.SetLabel(std::string(range_label(static_cast<int>(state.range(0)))) + ", " +
                 std::to_string(rows) + " rows");
}

std::optional<models::Instant> instant_of(std::optional<int64_t> ns) {
  if (!ns) return std::nullopt;
  return models::Instant::from_unix_nanos(*ns);
}

// Reads one day once: the first ranged read of a bucket looks up its longest event
// (BM_LongestEventRawSqlite).
void read_one_day(const Datastore& store) {
  Range day = range_of(2);
  if (!store.call(
          request::GetEvents{"big", instant_of(day.start), instant_of(day.end), std::nullopt})) {
    std::abort();
  }
}

// The writer on the big bucket with the spin setting: one writer at a time on the file, kept
// across the benchmarks of one setting.
const Datastore& big_store(int64_t spin_us) {
  static std::optional<std::pair<int64_t, Datastore>>* open_store =
      new std::optional<std::pair<int64_t, Datastore>>();
  if (!*open_store || (*open_store)->first != spin_us) {
    open_store->reset();  // the previous writer commits and ends first
    open_store->emplace(spin_us, start_store(big_bucket().path, spin_us));
    // Waits for the opening (integrity check, bucket bounds) outside the timed loops.
    if (!(*open_store)->second.call(request::GetBuckets{})) std::abort();
    read_one_day((*open_store)->second);
  }
  return (*open_store)->second;
}

void time_reads(benchmark::State& state, const Datastore& store, int which,
                const std::string& label) {
  Range r = range_of(which);
  size_t rows = 0;
  for (auto _ : state) {
    auto events =
        store.call(request::GetEvents{"big", instant_of(r.start), instant_of(r.end), r.limit});
    if (!events) state.SkipWithError("get_events failed");
    rows = events->size();
    benchmark::DoNotOptimize(events);
  }
  state.SetLabel(std::string(range_label(which)) + ", " + std::to_string(rows) + " rows, " + label);
}

void BM_GetEventsDatastore(benchmark::State& state) {
  time_reads(state, big_store(state.range(1)), static_cast<int>(state.range(0)),
             "spin " + std::to_string(state.range(1)) + " us");
}

// The same reads in their JSON form, as the event list route asks for them (the server's spin
// settings).
void BM_GetEventsJsonDatastore(benchmark::State& state) {
  const Datastore& store = big_store(0);
  Range r = range_of(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto body =
        store.call(request::GetEventsJson{"big", instant_of(r.start), instant_of(r.end), r.limit});
    if (!body) state.SkipWithError("get_events_json failed");
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetLabel(std::string(range_label(static_cast<int>(state.range(0)))) + ", " +
                 std::to_string(bytes) + " bytes");
}

// A reader of the big bucket: opened on the file alone (second argument 0), whose ranged reads
// scan from the bucket's first event, or beside the writer (1), bounded by what the writer
// shares with it.
void BM_GetEventsReader(benchmark::State& state) {
  const Datastore& writer = big_store(0);
  const bool beside = state.range(1) == 1;
  auto reader = beside ? writer.open_reader() : Datastore::new_reader(big_bucket().path);
  if (!reader) std::abort();
  read_one_day(*reader);
  time_reads(state, *reader, static_cast<int>(state.range(0)),
             beside ? "reader beside the writer" : "reader alone");
}

// The one-off lookup of the first ranged read of a bucket: its longest event.
void BM_LongestEventRawSqlite(benchmark::State& state) {
  const BigBucket& b = big_bucket();
  auto c = sqlite::Connection::open(b.path, sqlite::kOpenReadOnly);
  for (auto _ : state) {
    auto longest =
        c->query_int64("SELECT max(endtime - starttime) FROM events WHERE bucketrow = 1");
    benchmark::DoNotOptimize(longest);
  }
}

// Loading the bucket list with its bounds, as at every opening, against the grouped join that
// earlier versions ran for the same bounds.
void BM_LoadBucketsGroupedJoinRawSqlite(benchmark::State& state) {
  const BigBucket& b = big_bucket();
  auto c = sqlite::Connection::open(b.path, sqlite::kOpenReadOnly);
  for (auto _ : state) {
    auto s = c->prepare(
        "SELECT buckets.id, buckets.name, buckets.type, buckets.client, buckets.hostname, "
        "buckets.created, min(events.starttime), max(events.endtime), buckets.data FROM buckets "
        "LEFT OUTER JOIN events ON buckets.id = events.bucketrow GROUP BY buckets.id");
    while (*s->step()) benchmark::DoNotOptimize(s->column_int64(6) + s->column_int64(7));
  }
}

void BM_LoadBucketsDatastore(benchmark::State& state) {
  const BigBucket& b = big_bucket();
  auto c = sqlite::Connection::open(b.path, sqlite::kOpenReadOnly);
  for (auto _ : state) {
    auto instance = migrate_schema(*c, false);
    if (!instance) state.SkipWithError("loading failed");
    benchmark::DoNotOptimize(instance);
  }
}

// A store of 20,000 buckets (no events) in WAL mode, made once.
const std::string& many_buckets_path() {
  static const std::string path = [] {
    std::string p = folder().file("many-buckets.db");
    sqlite::Connection c = open_raw(p);
    (void)c.execute("BEGIN");
    auto s = c.prepare(
        "INSERT INTO buckets (name, type, client, hostname, created, data) "
        "VALUES (?1, 'currentwindow', 'c', 'h', '2024-01-01 00:00:00+00:00', '{}')");
    for (int i = 0; i < 20'000; ++i) {
      std::string name = "qx-watcher-window_host-" + std::to_string(i);
      (void)s->bind(1, std::string_view(name));
      (void)s->execute();
      s->reset();
    }
    (void)c.execute("COMMIT");
    return p;
  }();
  return path;
}

// A reader's GetBucket on 20,000 buckets; with argument 1 another connection commits (a key,
// outside the timing) before every request, as a writer beside the reader does.
void BM_ReaderGetBucket(benchmark::State& state) {
  const std::string& path = many_buckets_path();
  auto other = sqlite::Connection::open(path, sqlite::kOpenReadWrite);
  (void)other->execute("PRAGMA synchronous=OFF");
  auto reader = Datastore::new_reader(path);
  if (!reader) std::abort();
  int64_t n = 0;
  for (auto _ : state) {
    if (state.range(0) == 1) {
      state.PauseTiming();
      (void)other->execute("INSERT OR REPLACE INTO key_value VALUES ('bench', " +
                           std::to_string(n++) + ", 0)");
      state.ResumeTiming();
    }
    auto b = reader->call(request::GetBucket{"qx-watcher-window_host-7"});
    if (!b) state.SkipWithError("get_bucket failed");
    benchmark::DoNotOptimize(b);
  }
  state.SetLabel(state.range(0) == 1 ? "another connection commits between requests"
                                     : "no other writes");
}

// The cost of the exchange alone: a request answered from the bucket cache (NoSuchBucket).
void BM_RequestRoundTrip(benchmark::State& state) {
  Datastore store =
      start_store(folder().file("rt-" + std::to_string(state.range(0)) + ".db"), state.range(0));
  for (auto _ : state) {
    auto r = store.call(request::GetEventCount{"none", std::nullopt, std::nullopt});
    benchmark::DoNotOptimize(r);
  }
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// An idle store: after one write and one read, the CPU time of the whole process over 1 s of
// wall time (cpu_ms_per_s), with the writer's transaction open and with it committed.
void BM_IdleStoreCpu(benchmark::State& state) {
  Datastore store = start_store(folder().file("idle-" + std::to_string(state.range(0)) + "-" +
                                              std::to_string(state.range(1)) + ".db"),
                                state.range(1));
  create_bucket_w(store);
  double cpu = 0;
  for (auto _ : state) {
    if (!store.call(request::Heartbeat{"w", event_at_nanos(0, 0, data_of(0)), 2})) std::abort();
    if (state.range(0) == 1 && !store.call(request::ForceCommit{})) std::abort();
    (void)store.call(request::GetBuckets{});  // ignored: only the wait afterwards is measured
    double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cpu += process_cpu_seconds() - before;
  }
  state.counters["cpu_ms_per_s"] = 1000 * cpu / static_cast<double>(state.iterations());
  state.SetLabel(std::string(state.range(0) == 1 ? "committed" : "open transaction") + ", spin " +
                 std::to_string(state.range(1)) + " us");
}

BENCHMARK(BM_HeartbeatRawSqlite)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_HeartbeatDatastore)->Arg(-1)->Arg(0)->Arg(50)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GetEventsRawSqlite)->DenseRange(0, 2)->UseRealTime();
BENCHMARK(BM_GetEventsDatastore)->ArgsProduct({{0, 1, 2}, {-1, 0, 50}})->UseRealTime();
BENCHMARK(BM_GetEventsJsonDatastore)->DenseRange(0, 2)->UseRealTime();
BENCHMARK(BM_GetEventsReader)->ArgsProduct({{1, 2}, {0, 1}})->UseRealTime();
BENCHMARK(BM_LongestEventRawSqlite)->UseRealTime();
BENCHMARK(BM_LoadBucketsGroupedJoinRawSqlite)->UseRealTime();
BENCHMARK(BM_LoadBucketsDatastore)->UseRealTime();
BENCHMARK(BM_ReaderGetBucket)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_RequestRoundTrip)->Arg(-1)->Arg(0)->Arg(50)->UseRealTime();
BENCHMARK(BM_IdleStoreCpu)->ArgsProduct({{0, 1}, {0, 50}})->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace qx::datastore
