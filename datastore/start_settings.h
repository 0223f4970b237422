// The start settings of a store worker: how it opens its database and whether it runs the
// legacy import. Value types.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "datastore/worker_clock.h"

namespace qx::datastore {

enum class OpenMode {
  kFile,      // read-write, created when missing; BEGIN IMMEDIATE; batched commits
  kReadOnly,  // an immutable file through a read-only URI; BEGIN DEFERRED; batched commits
  kReader,    // read-only beside a WAL writer; BEGIN DEFERRED; one transaction per request
};

struct LegacyImportOptions {
  std::optional<std::string> legacy_dbpath;  // none: the default location
  bool legacy_import_enabled = false;
  bool force_legacy_import = false;
};

struct StartSettings {
  OpenMode mode = OpenMode::kFile;
  std::string path;
  LegacyImportOptions legacy;
  // Shared with the worker thread, which may outlive its creator's scope.
  std::shared_ptr<const WorkerClock> clock = steady_worker_clock();
  // How long the worker polls for the next request before sleeping, when the last request came
  // within that time of the wait before it (at a slower pace it does not poll, so that polling is
  // not spent in vain). Off by default: the benchmarks weigh it (bench/datastore_bench.cc).
  std::chrono::nanoseconds spin{0};
  // How long a caller polls for its reply before sleeping (at least `spin`): most replies come
  // within it, and a caller that is still polling needs no wake-up. With a `spin`, a caller that
  // had to wake the worker sleeps at once (the worker slept because requests come slowly).
  std::chrono::nanoseconds reply_spin = std::chrono::microseconds(100);
};

}  // namespace qx::datastore
