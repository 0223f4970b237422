// Reading and writing a strict list of 100k events, against nlohmann::json's parse and dump of
// the same text in the same run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "models/event.h"
#include "models/time_text.h"

namespace {

using qx::models::Event;
using qx::models::Json;

// The text is built on the first call and then shared, so all four benchmarks work on identical
// bytes. The fixed seed and the plain modulo on the engine's output give the same values on each
// run; the standard's distributions may differ between libraries.
const std::string& event_list_text() {
  static const std::string text = [] {
    std::mt19937_64 rng(42);
    const char* apps[] = {"firefox", "code", "kitty", "slack", "thunderbird"};
    std::vector<Event> events;
    events.reserve(100'000);
    auto t = qx::models::parse_time_strict("2024-05-01T08:00:00Z").value();
    for (int i = 0; i < 100'000; ++i) {
      Event e;
      e.id = i + 1;
      // Steps of 0 to 59,999 ms keep the timestamps in ascending order, with repeats possible.
      t = t + qx::models::Span::from_millis(static_cast<int64_t>(rng() % 60'000));
      e.timestamp = t;
      e.duration = qx::models::Span::from_millis(static_cast<int64_t>(rng() % 600'000));
      e.data = Json::object();
      e.data["app"] = apps[rng() % 5];
      // The title carries quotes, which JSON must escape, and a multi-byte UTF-8 character, so
      // readers and writers can't treat it as plain ASCII.
      e.data["title"] = "Document " + std::to_string(rng() % 100'000) +
                        " \xe2\x80\x94 some \"quoted\" window title";
      // The optional keys vary the shape of the data: event 0 has both, 3 only the url, 7 only the
      // count, 1 neither.
      if (i % 3 == 0) e.data["url"] = "https://example.org/page/" + std::to_string(i);
      if (i % 7 == 0) e.data["count"] = static_cast<uint64_t>(rng() % 1000);
      events.push_back(std::move(e));
    }
    std::string out;
    qx::models::serialize_event_list(events, out);
    return out;
  }();
  return text;
}

void BM_ReadEventList(benchmark::State& state) {
  const std::string& text = event_list_text();
  for (auto _ : state) {
    // The result lives inside the loop, so freeing the list is timed along with reading it.
    auto events = qx::models::deserialize_event_list(text);
    if (!events) state.SkipWithError(events.error().message.c_str());
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadEventList)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = event_list_text();
  for (auto _ : state) {
    Json value = Json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_WriteEventList(benchmark::State& state) {
  const std::string& text = event_list_text();
  auto events = qx::models::deserialize_event_list(text).value();
  std::string out;
  for (auto _ : state) {
    // Clearing normally keeps the capacity, so later iterations write into memory that has already
    // grown.
    out.clear();
    qx::models::serialize_event_list(events, out);
    benchmark::DoNotOptimize(out.data());
  }
  // A round-trip check outside the timed loop: reading the text and writing it again must give the
  // same bytes.
  if (out != text) state.SkipWithError("the written text differs from the input");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteEventList)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  const std::string& text = event_list_text();
  Json value = Json::parse(text);
  for (auto _ : state) {
    // Each dump returns a new string, so its allocation is part of the time, unlike the reused
    // buffer in BM_WriteEventList.
    std::string out = value.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace
