// The baselines of bench/rest_bench.sh, and the data its server serves: the same work as the
// REST requests done in-process, by calling the store and the query language, and for the
// event reads by raw SQLite (bench/raw_event_json.h).
//   rest_direct seed <db path> <query body path>   writes the benchmark day into a new store
//                                                   file and the query route's request body
//   rest_direct reads                              the event reads: "<name> <query string>"
//   rest_direct raw-read <db path> <name>          the raw baseline's answer to that read
//   rest_direct [benchmark flags]                  runs the baselines
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/category_day.h"
#include "bench/raw_event_json.h"
#include "datastore/datastore.h"
#include "datastore/request.h"
#include "models/bucket.h"
#include "models/time_interval.h"
#include "platform/log.h"
#include "query/run_query.h"

namespace {

using qx::datastore::Datastore;
namespace req = qx::datastore::request;

constexpr size_t kDayEvents = 17'280;  // one every 5 s
constexpr int kHeartbeatBuckets = 12;
constexpr const char* kPeriod = "2024-05-01T00:00:00+00:00/2024-05-02T00:00:00+00:00";
constexpr const char* kWindowBucket = "qx-watcher-window_bench";
constexpr int64_t kDayNs = qx::bench::kDayStart * 1'000'000'000;
constexpr int64_t kHourNs = 3'600'000'000'000;

// The event reads of the window bucket: the day, its last hour (the first event cut at the
// start), the newest 100.
const qx::bench::EventRead kReads[] = {
    {"day", "start=2024-05-01T00:00:00Z&end=2024-05-02T00:00:00Z", kDayNs, kDayNs + 24 * kHourNs,
     std::nullopt},
    {"hour", "start=2024-05-01T23:00:00.750Z&end=2024-05-02T00:00:00Z",
     kDayNs + 23 * kHourNs + 750'000'000, kDayNs + 24 * kHourNs, std::nullopt},
    {"limit100", "limit=100", qx::bench::kNoStart, qx::bench::kNoEnd, 100},
};

void add_bucket(const Datastore& store, const std::string& id,
                std::vector<qx::models::Event> events) {
  qx::models::Bucket bucket;
  bucket.id = id;
  bucket._type = "test";
  bucket.client = "bench";
  bucket.hostname = "bench";
  if (!store.call(req::CreateBucket{bucket})) abort();
  if (!events.empty() && !store.call(req::InsertEvents{id, std::move(events)})) abort();
}

// The benchmark day and the heartbeat buckets in a store on `path`.
void seed(const Datastore& store) {
  add_bucket(store, kWindowBucket, qx::bench::window_events(kDayEvents));
  add_bucket(store, "qx-watcher-afk_bench", qx::bench::afk_events());
  for (int i = 0; i < kHeartbeatBuckets; ++i) add_bucket(store, "hb" + std::to_string(i), {});
  if (!store.call(req::ForceCommit{})) abort();
}

struct Fixture {
  Fixture() {
    qx::log::set_level(qx::log::Level::kWarn);
    std::string folder =
        (std::filesystem::temp_directory_path() / "qx-rest-direct-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) abort();
    dir = folder;
    store = std::make_unique<Datastore>(Datastore::open(folder + "/day.db", {}));
    seed(*store);
    period = *qx::models::TimeInterval::parse(kPeriod);
    query = qx::bench::category_query(true);
  }
  ~Fixture() {
    store.reset();
    std::error_code ignored;  // a leftover temporary folder harms nothing
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  std::unique_ptr<Datastore> store;
  qx::models::TimeInterval period;
  std::string query;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// POST heartbeat: one bucket per thread, a heartbeat one second after the last, merged.
void BM_DirectHeartbeat(benchmark::State& state) {
  const Datastore& store = *fixture().store;
  const std::string bucket = "hb" + std::to_string(state.thread_index());
  int64_t t = 1'735'689'600 + 1'000'000LL * state.thread_index();
  for (auto _ : state) {
    qx::models::Event e;
    e.timestamp = *qx::models::Instant::from_unix(++t, 0);
    e.data = qx::models::Json{{"app", "bench"}};
    auto merged = store.call(req::Heartbeat{bucket, std::move(e), 10.0});
    if (!merged) state.SkipWithError("heartbeat");
    benchmark::DoNotOptimize(merged);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectHeartbeat)->Threads(1)->Threads(kHeartbeatBuckets)->UseRealTime();

std::optional<qx::models::Instant> instant_of(int64_t ns, int64_t none) {
  if (ns == none) return std::nullopt;
  return qx::models::Instant::from_unix_nanos(ns);
}

// GET events through the store library: the route's request, which answers the JSON text of
// the rows (for reference beside the raw baseline: what the store's layer costs apart from
// HTTP).
void BM_StoreEventsJson(benchmark::State& state) {
  Fixture& f = fixture();
  const qx::bench::EventRead& r = kReads[state.range(0)];
  state.SetLabel(r.name);
  for (auto _ : state) {
    auto body = f.store->call(
        req::GetEventsJson{kWindowBucket, instant_of(r.start_ns, qx::bench::kNoStart),
                           instant_of(r.end_ns, qx::bench::kNoEnd),
                           r.limit ? std::optional<uint64_t>(*r.limit) : std::nullopt});
    if (!body) state.SkipWithError("get_events");
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreEventsJson)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();

// GET events by raw SQLite: the store's SELECT and the route's JSON text, one connection per
// thread.
void BM_RawEventsJson(benchmark::State& state) {
  Fixture& f = fixture();
  const qx::bench::EventRead& r = kReads[state.range(0)];
  state.SetLabel(r.name);
  auto reader = qx::bench::RawEventReader::open((f.dir / "day.db").string(), kWindowBucket);
  if (!reader) {
    state.SkipWithError("raw reader");
    return;
  }
  for (auto _ : state) {
    std::string body;
    if (!reader->read(r, body)) state.SkipWithError("raw read");
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEventsJson)
    ->DenseRange(0, 2)
    ->Threads(1)
    ->Threads(kHeartbeatBuckets)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// POST query without the cache: the time-by-category query over the day and its JSON text.
void BM_DirectRunQuery(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto result = qx::query::run_query(f.query, f.period, *f.store, std::nullopt);
    if (!result) state.SkipWithError(result.error().to_string().c_str());
    std::string body;
    if (!result->serialize(body)) state.SkipWithError("serialize");
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectRunQuery)->Unit(benchmark::kMicrosecond)->UseRealTime();

int write_seed(const char* db_path, const char* body_path) {
  qx::log::set_level(qx::log::Level::kWarn);
  Datastore store = Datastore::open(db_path, {});
  seed(store);
  store.close();
  qx::models::Json body = {{"timeperiods", {kPeriod}},
                           {"query", {qx::bench::category_query(true)}}};
  std::ofstream(body_path) << body.dump();
  return 0;
}

int print_reads() {
  for (const qx::bench::EventRead& r : kReads) std::printf("%s %s\n", r.name, r.query);
  return 0;
}

int write_raw_read(const char* db_path, const char* name) {
  auto reader = qx::bench::RawEventReader::open(db_path, kWindowBucket);
  if (!reader) return 1;
  for (const qx::bench::EventRead& r : kReads) {
    if (std::strcmp(r.name, name) != 0) continue;
    std::string body;
    if (!reader->read(r, body)) return 1;
    std::fwrite(body.data(), 1, body.size(), stdout);
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "seed") return write_seed(argv[2], argv[3]);
  if (argc == 2 && std::string(argv[1]) == "reads") return print_reads();
  if (argc == 4 && std::string(argv[1]) == "raw-read") return write_raw_read(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
