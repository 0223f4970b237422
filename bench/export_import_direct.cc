// The direct-call baselines of bench/export_import_bench.sh: the work of the import and export
// routes done by calling the store in-process, without HTTP.
//   export_import_direct import <bundle.json> <new db path>
//       creates each bucket of the bundle and inserts its events (no merge checks); prints
//       "<events> <seconds> <parse seconds>": the time of the store calls alone, and apart from
//       it the time the bundle took to parse
//   export_import_direct export <db path>
//       the store's JSON export of every bucket into an unnamed file of the temporary folder,
//       through a reader beside the running server; prints "<bytes> <seconds>"
//   export_import_direct seed <new db path> <events>
//       a store holding the bucket "w" with that many events of the bundle's shape (one a
//       second from 2024-01-01, data {"app": "app<i % 50>", "title": "window title <i % 997>"}),
//       written in chunks; prints "<events> <seconds>"
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "datastore/datastore.h"
#include "datastore/request.h"
#include "models/bucket.h"
#include "platform/anon_file.h"
#include "platform/log.h"

namespace {

namespace req = qx::datastore::request;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int import_bundle(const char* bundle_path, const char* db_path) {
  std::ifstream in(bundle_path, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  auto parse_start = Clock::now();
  auto bundle = qx::models::BucketsExport::deserialize(text);
  if (!bundle) {
    std::fprintf(stderr, "the bundle does not parse\n");
    return 1;
  }
  double parse = seconds_since(parse_start);
  std::vector<std::pair<qx::models::Bucket, std::vector<qx::models::Event>>> buckets;
  size_t count = 0;
  for (auto& [id, bucket] : bundle->buckets) {
    std::vector<qx::models::Event> events;
    if (bucket.events) events = std::move(*bucket.events).into_events();
    bucket.events.reset();
    count += events.size();
    buckets.emplace_back(std::move(bucket), std::move(events));
  }

  auto store = qx::datastore::Datastore::open(db_path, {});
  auto start = Clock::now();
  for (auto& [bucket, events] : buckets) {
    std::string id = bucket.id;
    if (!store.call(req::CreateBucket{std::move(bucket)})) return 1;
    if (!events.empty() && !store.call(req::InsertEvents{id, std::move(events)})) return 1;
  }
  double took = seconds_since(start);
  store.close();
  std::printf("%zu %.3f %.3f\n", count, took, parse);
  return 0;
}

int seed_store(const char* db_path, size_t count) {
  constexpr size_t kChunk = 100'000;
  constexpr int64_t kStart = 1'704'067'200;  // 2024-01-01T00:00:00Z
  auto store = qx::datastore::Datastore::open(db_path, {});
  auto start = Clock::now();
  qx::models::Bucket bucket;
  bucket.id = "w";
  bucket._type = "currentwindow";
  bucket.client = "bench";
  bucket.hostname = "h";
  bucket.created = qx::models::Instant::from_unix_nanos(kStart * 1'000'000'000);
  if (!store.call(req::CreateBucket{std::move(bucket)})) return 1;
  for (size_t done = 0; done < count;) {
    std::vector<qx::models::Event> events;
    events.reserve(std::min(kChunk, count - done));
    for (; events.size() < kChunk && done < count; ++done) {
      qx::models::Event& e = events.emplace_back();
      e.timestamp = qx::models::Instant::from_unix_nanos((kStart + static_cast<int64_t>(done)) *
                                                         1'000'000'000);
      e.duration = qx::models::Span::from_seconds(1);
      e.data = qx::models::Json{{"app", "app" + std::to_string(done % 50)},
                                {"title", "window title " + std::to_string(done % 997)}};
    }
    if (!store.call(req::InsertEvents{"w", std::move(events)})) return 1;
    if (!store.call(req::ForceCommit{})) return 1;
  }
  store.close();
  std::printf("%zu %.3f\n", count, seconds_since(start));
  return 0;
}

int export_store(const char* db_path) {
  auto store = qx::datastore::Datastore::new_reader(db_path);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().debug().c_str());
    return 1;
  }
  auto fd = qx::platform::create_anonymous_temp_file();
  if (!fd) return 1;
  qx::datastore::StagingFile file(::fdopen(fd->get(), "w+"));
  if (!file) return 1;
  (void)fd->release();  // the stream owns it now
  auto start = Clock::now();
  auto written = store->call(req::ExportBucketsJson{std::nullopt, std::move(file)});
  double took = seconds_since(start);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().debug().c_str());
    return 1;
  }
  std::printf("%ld %.3f\n", std::ftell(written->get()), took);
  store->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qx::log::set_level(qx::log::Level::kWarn);
  if (argc == 4 && std::strcmp(argv[1], "import") == 0) return import_bundle(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "export") == 0) return export_store(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "seed") == 0) {
    return seed_store(argv[2], static_cast<size_t>(std::strtoull(argv[3], nullptr, 10)));
  }
  std::fprintf(stderr,
               "usage: export_import_direct import <bundle.json> <new db path>\n"
               "       export_import_direct export <db path>\n"
               "       export_import_direct seed <new db path> <events>\n");
  return 2;
}
