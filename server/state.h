// ServerState: what every route handler reaches: the store handles, the device id, the web
// UI folder, the query time budget, the query result cache with its switch, and the two locks
// that order writes against queries. Built by the entry, then owned by the application as
// managed state and shared read-only by the handlers; only the cache's inside, the locks and
// which reader is busy change while serving.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "datastore/datastore.h"
#include "platform/mutex.h"
#include "server/endpoints/query_cache.h"
#include "server/reader_pool.h"

namespace qx::server {

struct ServerState {
  // A state holding the writer's handle, the --webpath folder and the device id; no reader,
  // a query time-out of 300 s, a fresh cache (flush tracking off) and the cache switched on.
  ServerState(datastore::Datastore datastore, std::optional<std::filesystem::path> asset_path,
              std::string device_id);
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  datastore::Datastore datastore;
  // The readers beside the writer, fixed before serving; none when the store cannot have any
  // (no WAL), and then every read goes to the writer.
  ReaderPool readers;
  std::string device_id;
  std::optional<std::filesystem::path> asset_path;
  std::optional<std::chrono::nanoseconds> query_timeout = std::chrono::seconds(300);
  std::shared_ptr<endpoints::QueryCache> result_cache = std::make_shared<endpoints::QueryCache>();
  bool cache_enabled = true;
  // Guard no data: the event-writing routes hold write_lock across their store request and
  // cache update; the query route holds flush_lock while it decides on a commit.
  Mutex write_lock;
  Mutex flush_lock;
};

}  // namespace qx::server
