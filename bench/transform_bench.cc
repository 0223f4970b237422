// Event transforms over synthetic window events (10k, 100k and 1M events), with the copy of
// the input list and a standard stable sort of it as baselines. Inputs are copied and results
// freed outside the timed region; "per_event" is the time per input event.
#include <benchmark/benchmark.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/synthetic_events.h"
#include "transform/classify.h"
#include "transform/flood.h"
#include "transform/merge_by_keys.h"
#include "transform/period.h"
#include "transform/regex_cache.h"

namespace {

using qx::models::Event;

struct Inputs {
  std::vector<Event> windows;  // the window events
  std::vector<Event> afk;      // not-AFK periods over the same time
  std::vector<Event> sparse;   // a sparser stream over the same time (a browser-like list)
};

#ifdef __GLIBC__
// glibc defers the coalescing of small freed blocks ("fast bins") to the next large request,
// which would charge the freeing of one iteration's events, done outside the timed region, to
// the first large allocation inside the next one. Without fast bins each free coalesces at once.
const bool kNoFastBins = mallopt(M_MXFAST, 0) == 1;
#endif

// Frees a list; called outside the timed region.
void release(std::vector<Event>& events) { events = {}; }

Inputs make_inputs(size_t n) {
  Inputs in;
  in.windows = qx::bench::window_events(n, 1);
  in.afk = qx::bench::afk_periods(in.windows, 2);
  // A quarter as many events of another stream, spread over the same time.
  in.sparse = qx::bench::window_events(n / 4, 3);
  const auto start = qx::models::Instant::from_unix_nanos(qx::bench::kBenchStartNanos);
  for (Event& e : in.sparse) {
    const qx::models::Span offset = e.timestamp - start;
    e.timestamp = start + offset + offset + offset + offset;
  }
  return in;
}

// Every size is built once, before the first benchmark runs, so that the heap the copies are
// made from looks the same whichever benchmarks are selected.
const Inputs& inputs(size_t n) {
  static const std::map<size_t, Inputs> cache = [] {
    std::map<size_t, Inputs> all;
    for (size_t size : {10'000, 100'000, 1'000'000}) all.emplace(size, make_inputs(size));
    return all;
  }();
  return cache.at(n);
}

void set_counters(benchmark::State& state, size_t n) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["per_event"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void BM_CopyEvents(benchmark::State& state) {
  const auto& in = inputs(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<Event> copy = in.windows;
    benchmark::DoNotOptimize(copy.data());
    state.PauseTiming();
    release(copy);
    state.ResumeTiming();
  }
  set_counters(state, in.windows.size());
}

void BM_StdStableSort(benchmark::State& state) {
  const auto& in = inputs(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Event> events = in.windows;
    state.ResumeTiming();
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.timestamp < b.timestamp; });
    benchmark::DoNotOptimize(events.data());
    state.PauseTiming();
    release(events);
    state.ResumeTiming();
  }
  set_counters(state, in.windows.size());
}

void BM_Flood(benchmark::State& state) {
  const auto& in = inputs(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Event> events = in.windows;
    state.ResumeTiming();
    auto result = qx::transform::flood(std::move(events), qx::models::Span::from_seconds(5));
    benchmark::DoNotOptimize(result.data());
    state.PauseTiming();
    release(result);
    state.ResumeTiming();
  }
  set_counters(state, in.windows.size());
}

void BM_FilterPeriodIntersect(benchmark::State& state) {
  const auto& in = inputs(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Event> events = in.windows;
    std::vector<Event> filters = in.afk;
    state.ResumeTiming();
    auto result = qx::transform::filter_period_intersect(std::move(events), std::move(filters));
    benchmark::DoNotOptimize(result.data());
    state.PauseTiming();
    release(result);
    state.ResumeTiming();
  }
  set_counters(state, in.windows.size());
}

void BM_MergeEventsByKeys(benchmark::State& state) {
  const auto& in = inputs(static_cast<size_t>(state.range(0)));
  const std::vector<std::string> keys = {"app", "title"};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Event> events = in.windows;
    state.ResumeTiming();
    auto result = qx::transform::merge_events_by_keys(std::move(events), keys);
    benchmark::DoNotOptimize(result.data());
    state.PauseTiming();
    release(result);
    state.ResumeTiming();
  }
  set_counters(state, in.windows.size());
}

void BM_UnionNoOverlap(benchmark::State& state) {
  const auto& in = inputs(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Event> list1 = in.sparse;
    std::vector<Event> list2 = in.windows;
    state.ResumeTiming();
    auto result = qx::transform::union_no_overlap(std::move(list1), std::move(list2));
    benchmark::DoNotOptimize(result.data());
    state.PauseTiming();
    release(result);
    state.ResumeTiming();
  }
  set_counters(state, in.windows.size() + in.sparse.size());
}

// 50 category rules as a query builds them from its rule dicts: 30 on the app name alone
// (select_keys), 20 on every string value (titles), some case-insensitive. Built once per call,
// as each query does; the shared pattern cache compiles each pattern once.
std::vector<qx::transform::CategoryRule> category_rules() {
  static const char* const kApps[] = {
      "firefox",   "code",        "terminal", "slack",    "thunderbird", "chromium",
      "evince",    "libreoffice", "gimp",     "inkscape", "spotify",     "zoom",
      "teams",     "nautilus",    "vlc",      "emacs",    "vim",         "discord",
      "signal",    "obsidian",    "zotero",   "krita",    "blender",     "steam",
      "keepassxc", "htop",        "dbeaver",  "postman",  "wireshark",   "audacity"};
  std::vector<qx::transform::CategoryRule> rules;
  for (size_t k = 0; k < 30; ++k) {
    auto rule = qx::transform::Rule::from_regex(std::string("^") + kApps[k] + "$", false,
                                                std::vector<std::string>{"app"});
    rules.push_back({{k % 2 ? "Work" : "Media", kApps[k]}, std::nullopt, std::move(*rule)});
  }
  for (int k = 0; k < 20; ++k) {
    std::string pattern =
        k % 2 ? "(?:window " + std::to_string(k) + "|document \\d+" + std::to_string(k % 10) + ")$"
              : std::string("Window ").append(std::to_string(40 + k)).append("\\b");
    auto rule = qx::transform::Rule::from_regex(pattern, k % 4 == 0, std::nullopt);
    rules.push_back({{"Titles", std::string("T").append(std::to_string(k)), "Deep"},
                     k % 5 == 0 ? std::optional<int64_t>(5) : std::nullopt,
                     std::move(*rule)});
  }
  return rules;
}

void BM_Categorize(benchmark::State& state) {
  const auto& in = inputs(static_cast<size_t>(state.range(0)));
  (void)category_rules();  // ignored: compiles the patterns before the timed loop
  const uint64_t compiled_before = qx::transform::regex_cache().stats().compilations;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Event> events = in.windows;
    state.ResumeTiming();
    auto result = qx::transform::categorize(std::move(events), category_rules());
    benchmark::DoNotOptimize(result.data());
    state.PauseTiming();
    release(result);
    state.ResumeTiming();
  }
  set_counters(state, in.windows.size());
  // Patterns compiled during the timed calls: 0 when every call reuses the cached patterns.
  state.counters["compiled"] =
      static_cast<double>(qx::transform::regex_cache().stats().compilations - compiled_before);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CopyEvents)->Apply(sizes);
BENCHMARK(BM_StdStableSort)->Apply(sizes);
BENCHMARK(BM_Flood)->Apply(sizes);
BENCHMARK(BM_FilterPeriodIntersect)->Apply(sizes);
BENCHMARK(BM_MergeEventsByKeys)->Apply(sizes);
BENCHMARK(BM_UnionNoOverlap)->Apply(sizes);
BENCHMARK(BM_Categorize)->Apply(sizes);

}  // namespace
