// Migrating a module folder (copy, chunked compare, probe of the staged database, flush, renames)
// against `cp -r` plus `cmp` of the same tree in the same iteration, for a database of 64 MiB and
// of 1 GiB; and the peak resident memory of a migration in a child process, which must
// stay flat in the database size (two 64 KiB buffers, never the file).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "bench/temp_folder.h"
#include "datastore/internal/schema.h"
#include "datastore/sqlite/connection.h"
#include "module_dirs/migration_move.h"
#include "platform/atomic_file.h"
#include "platform/log.h"

namespace qx::module_dirs {
namespace {

using qx::bench::TempFolder;

namespace fs = std::filesystem;
namespace sqlite = datastore::sqlite;

// A Roaming module folder whose store database holds about `mib` MiB of events.
struct Source {
  TempFolder dir;
  fs::path misplaced() const { return dir.path() / "roaming" / "quorvix" / "qx-server-core"; }
  fs::path target() const { return dir.path() / "local" / "quorvix" / "qx-server-core"; }
};

bool make_store(const fs::path& db, int64_t mib) {
  auto c = sqlite::Connection::open(db.string(), sqlite::kOpenReadWriteCreate);
  if (!c || !c->execute("PRAGMA journal_mode=OFF") || !c->execute("PRAGMA synchronous=OFF")) {
    return false;
  }
  if (!datastore::migrate_schema(*c, true)) return false;
  // About 1 KiB a row, data and index together.
  const int64_t rows = mib * 1024;
  return c
      ->execute_batch(
          "INSERT INTO buckets(name, type, client, hostname, created, data) VALUES ('window', "
          "'currentwindow', 'bench', 'host', '2024-01-01T00:00:00+00:00', '{}');"
          "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
          std::to_string(rows) +
          ") INSERT INTO events(bucketrow, starttime, endtime, data) SELECT 1, x * 1000000000, "
          "x * 1000000000 + 5, '{\"title\":\"' || hex(randomblob(440)) || '\"}' FROM n;")
      .has_value();
}

Source& source(int64_t mib) {
  static std::map<int64_t, Source> sources;
  auto [it, fresh] = sources.try_emplace(mib);
  if (fresh) {
    fs::create_directories(it->second.misplaced());
    (void)platform::write_file_atomic(it->second.misplaced() / "config.toml", "# port = 5600\n");
    (void)platform::write_file_atomic(it->second.misplaced() / "device_id", "bench-device");
    if (!make_store(it->second.misplaced() / "sqlite.db", mib)) abort();
  }
  return it->second;
}

// Puts the Roaming copy back and forgets the migrated target, reports and lock.
void undo_migration(const Source& s) {
  for (const auto& e : fs::directory_iterator(s.misplaced().parent_path())) {
    if (e.path().filename().string().find(".migrated-") != std::string::npos) {
      fs::rename(e.path(), s.misplaced());
    }
  }
  fs::remove_all(s.dir.path() / "local");
}

int run_shell(const std::string& command) { return std::system(command.c_str()); }

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `cp -r` of the tree and `cmp` of each of its files, as one shell command.
std::string cp_and_cmp_command(const Source& s, const fs::path& copy) {
  const std::string src = s.misplaced().string();
  const std::string dst = copy.string();
  std::string command = "cp -r '" + src + "' '" + dst + "'";
  for (const char* name : {"sqlite.db", "config.toml", "device_id"}) {
    command += std::string(" && cmp '") + src + "/" + name + "' '" + dst + "/" + name + "'";
  }
  return command;
}

// Each iteration runs the baseline and then the migration of the same tree, so that both see the
// same load on a shared machine; the iteration time is the migration's, the baseline's and the
// ratio are counters.
void BM_MigrateAgainstCpCmp(benchmark::State& state) {
  Source& s = source(state.range(0));
  log::set_level(log::Level::kError);
  const fs::path copy = s.dir.path() / "copy";
  const std::string baseline = cp_and_cmp_command(s, copy);
  // Seconds spent in each phase of the migration.
  std::map<MoveStep, double> phase;
  auto last = Clock::now();
  MoveHook clock = [&](MoveStep step) {
    phase[step] += seconds_since(last);
    last = Clock::now();
  };
  double baseline_s = 0;
  double migrate_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (run_shell(baseline) != 0) state.SkipWithError("cp or cmp failed");
    baseline_s += seconds_since(start);
    fs::remove_all(copy);

    start = last = Clock::now();
    auto moved = migrate_module_dir(s.target(), s.misplaced(), system_file_copy, clock);
    if (!moved) state.SkipWithError(moved.error().c_str());
    double took = seconds_since(start);
    migrate_s += took;
    state.SetIterationTime(took);
    undo_migration(s);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(fs::file_size(s.misplaced() / "sqlite.db")));
  const double n = static_cast<double>(state.iterations());
  state.counters["cp_cmp_ms"] = baseline_s * 1000 / n;
  state.counters["ratio"] = migrate_s / baseline_s;
  state.counters["copy_compare_ms"] = phase[MoveStep::kCopied] * 1000 / n;
  state.counters["probe_flush_ms"] = phase[MoveStep::kVerified] * 1000 / n;

  // Peak resident memory of one migration in a child process.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(migrate_module_dir(s.target(), s.misplaced(), system_file_copy) ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  state.counters["child_peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  undo_migration(s);
}

BENCHMARK(BM_MigrateAgainstCpCmp)
    ->Arg(64)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace
}  // namespace qx::module_dirs
