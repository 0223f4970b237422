// libFuzzer target: any query text, run against a small store, gives a result or a QueryError
// (and a result can always be written or refused cleanly), never a crash.
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "datastore/datastore.h"
#include "models/bucket.h"
#include "models/event.h"
#include "models/time_interval.h"
#include "platform/log.h"
#include "query/run_query.h"

namespace {

using qx::datastore::Datastore;

qx::models::Event make_event(int64_t start_s, int64_t duration_s, qx::models::Json data) {
  qx::models::Event e;
  e.timestamp = qx::models::Instant::from_unix_nanos((1'714'521'600 + start_s) * 1'000'000'000);
  e.duration = qx::models::Span::from_seconds(duration_s);
  e.data = std::move(data);
  return e;
}

// A store in a temporary folder with a window bucket and an away-from-keyboard bucket.
const Datastore& store() {
  static const Datastore* instance = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "qx-query-fuzz-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) abort();
    auto* ds = new Datastore(Datastore::open(dir + "/fuzz.db", {}));
    auto bucket = [&](const char* id, std::vector<qx::models::Event> events) {
      qx::models::Bucket b;
      b.id = id;
      b._type = "test";
      b.client = "fuzz";
      b.hostname = "host";
      if (!ds->call(qx::datastore::request::CreateBucket{b})) abort();
      if (!ds->call(qx::datastore::request::InsertEvents{id, std::move(events)})) abort();
    };
    bucket("window", {make_event(0, 60, {{"app", "editor"}, {"title", "a"}}),
                      make_event(60, 30, {{"app", "browser"}, {"url", "https://x.org/p?q"}}),
                      make_event(120, 10, {{"app", "editor"}, {"title", "b"}})});
    bucket("afk", {make_event(0, 100, {{"status", "not-afk"}}),
                   make_event(100, 100, {{"status", "afk"}})});
    return ds;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qx::log::set_level(qx::log::Level::kOff);
  store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qx::models::TimeInterval interval =
      *qx::models::TimeInterval::parse("2024-05-01T00:00:00+00:00/2024-05-02T00:00:00+00:00");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto result = qx::query::run_query(text, interval, store(), deadline);
  if (result) {
    std::string out;
    (void)result->serialize(out);  // a function value is refused: either outcome is fine
    (void)result->debug_text();
  } else {
    (void)result.error().to_string();
  }
  return 0;
}
