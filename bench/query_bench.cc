// The query language against the same steps called directly as transforms, over one day of
// 50,000 window events in a real file store; and parsing time against query length.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/category_day.h"
#include "datastore/datastore.h"
#include "models/bucket.h"
#include "models/event.h"
#include "models/time_interval.h"
#include "platform/log.h"
#include "query/lexer.h"
#include "query/parser.h"
#include "query/run_query.h"
#include "transform/classify.h"
#include "transform/filter_keyvals.h"
#include "transform/flood.h"
#include "transform/merge_by_keys.h"
#include "transform/period.h"
#include "transform/sort.h"

namespace {

using namespace qx::bench;  // NOLINT: the benchmark day
using qx::datastore::Datastore;
using qx::models::Event;
using qx::models::Json;

// Holds one seeded store, the day's interval and the query text, which the two category benchmarks
// share. One of them hands the text to run_query, the other calls the transforms by hand on the
// same events, so the gap between them is the cost of the language. BM_Parse needs none of this
// and works on generated text. A failed setup step aborts the program, since timings over partial
// data would mean nothing.
struct Fixture {
  Fixture() {
    qx::log::set_level(qx::log::Level::kWarn);
    std::string folder =
        (std::filesystem::temp_directory_path() / "qx-query-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so folder holds the real path only after this call.
    if (mkdtemp(folder.data()) == nullptr) abort();
    dir = folder;
    store = std::make_unique<Datastore>(Datastore::open(folder + "/bench.db", {}));
    add("qx-watcher-window_bench", window_events());
    add("qx-watcher-afk_bench", afk_events());
    // Commits the inserts before timing starts, so that this work does not fall into the first
    // measured read.
    if (!store->call(qx::datastore::request::ForceCommit{})) abort();
    interval =
        *qx::models::TimeInterval::parse("2024-05-01T00:00:00+00:00/2024-05-02T00:00:00+00:00");
    query = qx::bench::category_query();
  }
  // The store goes first, so that its file is closed before the folder is removed.
  ~Fixture() {
    store.reset();
    std::error_code ignored;  // a leftover temporary folder harms nothing
    std::filesystem::remove_all(dir, ignored);
  }
  // The bucket has to exist before its events go in, and the || keeps that order. The events are
  // moved, not copied.
  void add(const std::string& id, std::vector<Event> events) {
    qx::models::Bucket bucket;
    bucket.id = id;
    bucket._type = "test";
    bucket.client = "bench";
    bucket.hostname = "bench";
    if (!store->call(qx::datastore::request::CreateBucket{bucket}) ||
        !store->call(qx::datastore::request::InsertEvents{id, std::move(events)}))
      abort();
  }

  std::filesystem::path dir;
  std::unique_ptr<Datastore> store;
  qx::models::TimeInterval interval;
  std::string query;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Passes the query as text each time, so lexing and parsing are part of the measured time.
void BM_CategoryQuery(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto result = qx::query::run_query(f.query, f.interval, *f.store, std::nullopt);
    if (!result) state.SkipWithError(result.error().to_string().c_str());
    benchmark::DoNotOptimize(result);
  }
}

// The same steps as the query, called directly on the same store and events.
void BM_CategoryDirect(benchmark::State& state) {
  Fixture& f = fixture();
  const Datastore& store = *f.store;
  for (auto _ : state) {
    auto buckets = store.call(qx::datastore::request::GetBuckets{});
    if (!buckets) state.SkipWithError("get_buckets");
    // Read anew in each iteration, because the steps below move the lists along and use them up.
    auto window = store.call(qx::datastore::request::GetEvents{
        "qx-watcher-window_bench", f.interval.start, f.interval.end, std::nullopt});
    auto afk = store.call(qx::datastore::request::GetEvents{
        "qx-watcher-afk_bench", f.interval.start, f.interval.end, std::nullopt});
    if (!window || !afk) state.SkipWithError("get_events");
    auto buckets_again = store.call(
        qx::datastore::request::GetBuckets{});  // find_bucket reads the list once per call
    // Nothing else uses this second list; without this call the compiler could treat the result as
    // unneeded.
    benchmark::DoNotOptimize(buckets_again);
    auto events = qx::transform::flood(std::move(*window), qx::models::Span::from_seconds(5));
    auto not_afk = qx::transform::flood(std::move(*afk), qx::models::Span::from_seconds(5));
    not_afk = qx::transform::filter_keyvals(std::move(not_afk), "status", {Json("not-afk")});
    // Keeps the window time that falls inside the not-afk periods, so both lists must be flooded,
    // and the afk list filtered, before this step.
    events = qx::transform::filter_period_intersect(std::move(events), std::move(not_afk));
    // Merging first means that categorize runs its rules once per merged app and title entry
    // instead of on each window event.
    events = qx::transform::merge_events_by_keys(std::move(events), {"app", "title"});
    events = qx::transform::categorize(std::move(events), category_rules());
    events = qx::transform::sort_by_duration(std::move(events));
    qx::models::Span total;
    for (const Event& e : events) total += e.duration;
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(events);
  }
}

BENCHMARK(BM_CategoryQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CategoryDirect)->Unit(benchmark::kMillisecond);

// A query text of about `kilobytes` KB: assignments with calls, lists, dicts and an if chain.
std::string long_query(size_t kilobytes) {
  // Adds numbered rounds until the size is reached, so the text overshoots by less than one round.
  // A round takes 150 bytes while k has one digit and 3 more for each further digit: for 25 KB,
  // 167 rounds and the closing return make 25,731 bytes. The text is only parsed, so events need
  // not be defined.
  std::string text;
  size_t k = 0;
  while (text.size() < kilobytes * 1024) {
    text += "x" + std::to_string(k) + " = filter_keyvals(events, \"app\", [\"a\", \"b\", " +
            std::to_string(k) + "]);\n";
    text += "if x" + std::to_string(k) +
            " == [] { y = {\"k\": [1, 2.5, true], \"n\": (1 + 2) * 3}; }"
            " elif false { y = 2; } else { y = 3; }\n";
    ++k;
  }
  return text + "return y;";
}

// The text is made outside the loop, and each iteration starts a new lexer at its beginning.
void BM_Parse(benchmark::State& state) {
  std::string text = long_query(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    qx::query::Lexer lexer(text);
    auto program = qx::query::parse_program(lexer);
    if (!program) state.SkipWithError(program.error().to_string().c_str());
    benchmark::DoNotOptimize(program);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // Uses the real length rather than the argument, as the text is slightly longer than the
  // kilobytes asked for.
  state.SetComplexityN(static_cast<int64_t>(text.size()));
}

// Three doubling sizes let the library fit time against length; a poor linear fit would show
// parsing that grows faster than its input.
BENCHMARK(BM_Parse)
    ->Arg(25)
    ->Arg(50)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace
