// The query language against the same steps called directly as transforms, over one day of
// 50,000 window events in a real file store; and parsing time against query length.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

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

using qx::datastore::Datastore;
using qx::models::Event;
using qx::models::Json;

constexpr int64_t kDayStart = 1'714'521'600;  // 2024-05-01T00:00:00Z
constexpr size_t kEvents = 50'000;

const char* const kApps[] = {
    "firefox",     "code",      "terminal", "slack",        "thunderbird", "chromium", "evince",
    "libreoffice", "gimp",      "inkscape", "spotify",      "zoom",        "teams",    "nautilus",
    "vlc",         "emacs",     "vim",      "discord",      "signal",      "obsidian", "zotero",
    "krita",       "blender",   "steam",    "keepassxc",    "calculator",  "htop",     "dbeaver",
    "postman",     "wireshark", "audacity", "kdenlive",     "calibre",     "telegram", "element",
    "joplin",      "anki",      "remmina",  "virt-manager", "gitk"};

// 50,000 window events over one day (about 1.7 s apart, each 1.5 s long) and the away status
// in stretches of 5 to 40 minutes active, 1 to 10 minutes away.
std::vector<Event> window_events() {
  std::mt19937_64 rng(1);
  std::discrete_distribution<size_t> pick_app({30, 20, 15, 10, 8, 6, 5, 4, 4, 3, 3, 3, 2, 2,
                                               2,  2,  2,  2,  1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                               1,  1,  1,  1,  1, 1, 1, 1, 1, 1, 1, 1});
  std::uniform_int_distribution<int> pick_title(0, 59);
  std::vector<Event> events;
  events.reserve(kEvents);
  const int64_t step = 86'400'000'000'000 / static_cast<int64_t>(kEvents);
  for (size_t k = 0; k < kEvents; ++k) {
    size_t app = pick_app(rng);
    Event& e = events.emplace_back();
    e.timestamp = qx::models::Instant::from_unix_nanos(kDayStart * 1'000'000'000 +
                                                       static_cast<int64_t>(k) * step);
    e.duration = qx::models::Span::from_nanos(1'500'000'000);
    e.data =
        Json{{"app", kApps[app]},
             {"title", std::string(kApps[app]) + " window " + std::to_string(pick_title(rng))}};
  }
  return events;
}

std::vector<Event> afk_events() {
  std::mt19937_64 rng(2);
  std::uniform_int_distribution<int64_t> active_s(300, 2'400);
  std::uniform_int_distribution<int64_t> away_s(60, 600);
  std::vector<Event> events;
  int64_t t = kDayStart;
  bool active = true;
  while (t < kDayStart + 86'400) {
    int64_t length = active ? active_s(rng) : away_s(rng);
    Event& e = events.emplace_back();
    e.timestamp = qx::models::Instant::from_unix_nanos(t * 1'000'000'000);
    e.duration = qx::models::Span::from_seconds(length);
    e.data = Json{{"status", active ? "not-afk" : "afk"}};
    t += length;
    active = !active;
  }
  return events;
}

// 50 category rules: one per app, ten more on titles.
struct CategoryDef {
  std::vector<std::string> path;
  std::string regex;
};

std::vector<CategoryDef> category_defs() {
  std::vector<CategoryDef> defs;
  for (size_t k = 0; k < 40; ++k) {
    defs.push_back(
        {{k % 2 ? "Work" : "Media", "App", kApps[k]}, std::string("^") + kApps[k] + "$"});
  }
  for (int k = 0; k < 10; ++k) {
    defs.push_back({{"Work", "Window", std::to_string(k)}, "window " + std::to_string(k) + "\\b"});
  }
  return defs;
}

std::string rules_literal() {
  std::string out = "[";
  for (const CategoryDef& def : category_defs()) {
    if (out.size() > 1) out += ", ";
    out += "[[";
    for (size_t i = 0; i < def.path.size(); ++i) out += (i ? ", \"" : "\"") + def.path[i] + "\"";
    out += "], {\"type\": \"regex\", \"regex\": \"" + def.regex + "\"}]";
  }
  return out + "]";
}

std::vector<qx::transform::CategoryRule> category_rules() {
  std::vector<qx::transform::CategoryRule> rules;
  for (const CategoryDef& def : category_defs()) {
    auto rule = qx::transform::Rule::from_regex(def.regex, false, std::nullopt);
    if (!rule) abort();
    rules.push_back({def.path, std::nullopt, std::move(*rule)});
  }
  return rules;
}

struct Fixture {
  Fixture() {
    qx::log::set_level(qx::log::Level::kWarn);
    std::string folder =
        (std::filesystem::temp_directory_path() / "qx-query-bench-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) abort();
    dir = folder;
    store = std::make_unique<Datastore>(Datastore::open(folder + "/bench.db", {}));
    add("qx-watcher-window_bench", window_events());
    add("qx-watcher-afk_bench", afk_events());
    if (!store->call(qx::datastore::request::ForceCommit{})) abort();
    interval =
        *qx::models::TimeInterval::parse("2024-05-01T00:00:00+00:00/2024-05-02T00:00:00+00:00");
    query =
        "events = flood(query_bucket(find_bucket(\"qx-watcher-window_\")));\n"
        "not_afk = flood(query_bucket(find_bucket(\"qx-watcher-afk_\")));\n"
        "not_afk = filter_keyvals(not_afk, \"status\", [\"not-afk\"]);\n"
        "events = filter_period_intersect(events, not_afk);\n"
        "events = merge_events_by_keys(events, [\"app\", \"title\"]);\n"
        "events = categorize(events, " +
        rules_literal() +
        ");\n"
        "events = sort_by_duration(events);\n"
        "duration = sum_durations(events);\n"
        "RETURN = {\"duration\": duration, \"events\": events};";
  }
  ~Fixture() {
    store.reset();
    std::error_code ignored;  // a leftover temporary folder harms nothing
    std::filesystem::remove_all(dir, ignored);
  }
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
    auto window = store.call(qx::datastore::request::GetEvents{
        "qx-watcher-window_bench", f.interval.start, f.interval.end, std::nullopt});
    auto afk = store.call(qx::datastore::request::GetEvents{
        "qx-watcher-afk_bench", f.interval.start, f.interval.end, std::nullopt});
    if (!window || !afk) state.SkipWithError("get_events");
    auto buckets_again = store.call(
        qx::datastore::request::GetBuckets{});  // find_bucket reads the list once per call
    benchmark::DoNotOptimize(buckets_again);
    auto events = qx::transform::flood(std::move(*window), qx::models::Span::from_seconds(5));
    auto not_afk = qx::transform::flood(std::move(*afk), qx::models::Span::from_seconds(5));
    not_afk = qx::transform::filter_keyvals(std::move(not_afk), "status", {Json("not-afk")});
    events = qx::transform::filter_period_intersect(std::move(events), std::move(not_afk));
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

void BM_Parse(benchmark::State& state) {
  std::string text = long_query(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    qx::query::Lexer lexer(text);
    auto program = qx::query::parse_program(lexer);
    if (!program) state.SkipWithError(program.error().to_string().c_str());
    benchmark::DoNotOptimize(program);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_Parse)
    ->Arg(25)
    ->Arg(50)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace
