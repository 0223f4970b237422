// Streaming export of 100k and 1M events as JSON and as CSV, against a plain sequential write of
// the same number of bytes (8 KiB writes to a fresh file) in the same run. Each export case also
// reports the peak resident memory of a forked child that runs the export once
// (peak_rss_kib), beside that of a child that only opens the store (open_rss_kib).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include "datastore/internal/buffered_file_writer.h"
#include "datastore/internal/events.h"
#include "datastore/internal/export.h"
#include "datastore/internal/schema.h"
#include "datastore/internal/sqlite/connection.h"
#include "datastore/internal/sqlite/transaction.h"

namespace qx::datastore {
namespace {

namespace fs = std::filesystem;

enum Format { kJson = 0, kCsv = 1 };

std::string bucket_for(int64_t events) { return fmt::format("bucket-{}", events); }

// A store with one bucket of 100k and one of 1M window-like events, built once per run.
class Fixture {
 public:
  static Fixture& get() {
    static Fixture* fixture = [] {
      auto* f = new Fixture();  // lives for the whole run on purpose; its folder goes at exit
      std::atexit([] {
        std::error_code ec;
        fs::remove_all(get().dir_, ec);
      });
      return f;
    }();
    return *fixture;
  }

  const fs::path& db() const { return db_; }
  fs::path out(const std::string& name) const { return dir_ / name; }

  // The size of one export (measured on first use).
  int64_t export_bytes(Format format, int64_t events) {
    auto key = std::pair{format, events};
    auto it = bytes_.find(key);
    if (it != bytes_.end()) return it->second;
    auto store = open_store(db_);
    int64_t bytes = run_export(store, format, events, out("size-probe"));
    bytes_[key] = bytes;
    return bytes;
  }

  struct Store {
    std::unique_ptr<sqlite::Connection> connection;
    StoreInstance instance;
  };

  static Store open_store(const fs::path& db) {
    // As the store worker opens its connection: without SQLite's own mutex.
    auto c = sqlite::Connection::open(db.string(), sqlite::kOpenReadOnly | sqlite::kOpenNoMutex);
    if (!c) std::abort();
    Store store{std::make_unique<sqlite::Connection>(std::move(*c)), {}};
    auto instance = migrate_schema(*store.connection, false);
    if (!instance) std::abort();
    store.instance = std::move(*instance);
    return store;
  }

  // One export into a fresh file; the bytes written.
  static int64_t run_export(Store& store, Format format, int64_t events, const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    BufferedFileWriter writer(fd);
    StoreResult<void> r =
        format == kJson ? write_buckets_json(*store.connection, store.instance.schema_version,
                                             store.instance.buckets, bucket_for(events), writer)
                        : write_events_csv(*store.connection, store.instance.schema_version,
                                           store.instance.buckets, bucket_for(events), std::nullopt,
                                           std::nullopt, std::nullopt, writer);
    if (!r || !writer.flush()) std::abort();
    ::close(fd);
    return static_cast<int64_t>(writer.bytes_written());
  }

 private:
  Fixture() {
    char tmpl[] = "/tmp/qx-export-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    db_ = dir_ / "store.db";
    build();
  }
  ~Fixture() = delete;

  void build() {
    auto c = sqlite::Connection::open(db_.string(), sqlite::kOpenReadWriteCreate);
    if (!c) std::abort();
    if (!c->execute("PRAGMA journal_mode=WAL")) std::abort();
    if (!migrate_schema(*c, true)) std::abort();
    auto tx = sqlite::Transaction::begin(*c);
    if (!tx) std::abort();
    int64_t t0 = int64_t{1'700'000'000} * 1'000'000'000;
    for (int64_t events : {int64_t{100'000}, int64_t{1'000'000}}) {
      auto b = c->prepare(
          "INSERT INTO buckets (name, type, client, hostname, created, data) VALUES (?1, "
          "'currentwindow', 'qx-watcher-window', 'host', '2023-11-14 22:13:20+00:00', '{}')");
      if (!b || !b->bind(1, bucket_for(events)) || !b->execute()) std::abort();
      int64_t bid = c->last_insert_rowid();
      auto s = c->prepare(
          "INSERT INTO events(bucketrow, starttime, endtime, data) VALUES (?1, ?2, ?3, ?4)");
      if (!s) std::abort();
      for (int64_t i = 0; i < events; ++i) {
        int64_t start = t0 + i * 5'000'000'000;
        int64_t end = start + 4'250'000'000 + (i % 7) * 1'000'000;
        std::string data = fmt::format(
            R"({{"app":"firefox","title":"Page {} - Some site, with \"quotes\" - Mozilla Firefox"}})",
            i % 977);
        if (!s->bind(1, bid) || !s->bind(2, start) || !s->bind(3, end) ||
            !s->bind(4, std::string_view(data)) || !s->execute()) {
          std::abort();
        }
        s->reset();
      }
    }
    if (!tx->commit()) std::abort();
    if (!c->query_text("PRAGMA wal_checkpoint(TRUNCATE)")) std::abort();
  }

  fs::path dir_;
  fs::path db_;
  std::map<std::pair<Format, int64_t>, int64_t> bytes_;
};

// Peak resident memory (KiB) of a forked child that opens the store and, with `events` > 0,
// runs one export.
int64_t child_peak_rss_kib(Format format, int64_t events) {
  Fixture& fixture = Fixture::get();
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    auto store = Fixture::open_store(fixture.db());
    if (events > 0) Fixture::run_export(store, format, events, fixture.out("child-export"));
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::abort();
  }
  return usage.ru_maxrss;
}

void BM_Export(benchmark::State& state, Format format) {
  Fixture& fixture = Fixture::get();
  int64_t events = state.range(0);
  int64_t bytes = fixture.export_bytes(format, events);
  auto store = Fixture::open_store(fixture.db());
  fs::path path = fixture.out(format == kJson ? "export.json" : "export.csv");
  for (auto _ : state) {
    benchmark::DoNotOptimize(Fixture::run_export(store, format, events, path));
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(events), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["open_rss_kib"] = static_cast<double>(child_peak_rss_kib(format, 0));
  state.counters["peak_rss_kib"] = static_cast<double>(child_peak_rss_kib(format, events));
}

// The baseline: the same number of bytes written sequentially in 8 KiB writes to a fresh file.
void BM_PlainWrite(benchmark::State& state, Format format) {
  Fixture& fixture = Fixture::get();
  int64_t bytes = fixture.export_bytes(format, state.range(0));
  fs::path path = fixture.out("plain.bin");
  std::string chunk(BufferedFileWriter::kCapacity, 'x');
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (int64_t left = bytes; left > 0;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
      ssize_t w = ::write(fd, chunk.data(), n);
      if (w <= 0) std::abort();
      left -= w;
    }
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["bytes"] = static_cast<double>(bytes);
}

// What SQLite alone costs: the export's statement stepped over every row, columns read.
void BM_RawSqliteRows(benchmark::State& state) {
  Fixture& fixture = Fixture::get();
  int64_t events = state.range(0);
  auto store = Fixture::open_store(fixture.db());
  int64_t bid = *store.instance.buckets.at(bucket_for(events)).bid;
  std::string sql = detail::export_query("id, starttime, endtime, data",
                                         events_table(store.instance.schema_version, false), true);
  for (auto _ : state) {
    auto s = store.connection->prepare(sql);
    if (!s || !s->bind(1, bid) || !s->bind(2, INT64_MIN) || !s->bind(3, INT64_MAX) ||
        !s->bind(4, int64_t{-1})) {
      std::abort();
    }
    size_t total = 0;
    while (*s->step()) {
      total += static_cast<size_t>(s->column_int64(0) + s->column_int64(1) + s->column_int64(2));
      total += s->column_text(3).size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(events), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_RawSqliteRows)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Export, json, kJson)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainWrite, json_bytes, kJson)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Export, csv, kCsv)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainWrite, csv_bytes, kCsv)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qx::datastore
