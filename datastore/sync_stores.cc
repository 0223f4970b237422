/*
 * Opens stores for the sync program by filling StartSettings for a worker. A peer's file is first
 * probed over a connection of its own, so that an unsuitable schema is refused before a worker
 * starts.
 */
#include "datastore/sync_stores.h"

#include <fmt/format.h>

#include "datastore/internal/read_only_uri.h"
#include "datastore/internal/schema.h"

namespace qx::datastore {

StoreResult<Datastore> open_peer_datastore(const std::string& path) {
  int32_t version = 0;
  {
    // The enclosing block closes this connection before the worker opens its own.
    auto probe = open_read_only_uri(path);
    if (!probe) {
      return Err(DatastoreError::internal(
          fmt::format("read-only open failed for {}: {}", path, probe.error().message)));
    }
    auto v = probe->query_int64("PRAGMA user_version");
    if (!v) {
      return Err(DatastoreError::internal(
          fmt::format("user_version read failed for {}: {}", path, v.error().message)));
    }
    version = static_cast<int32_t>(*v);
    // A file without the expected tables stays at 0 and is refused below.
    if (version == 0) version = detect_schema_version(*probe);
  }
  if (version < kOldestReadableVersion || version > kSchemaVersion) {
    return Err(DatastoreError::old_db_version(fmt::format(
        "Tried to open a database with an incompatible database version! Database has version "
        "{} while the supported versions are {}..={}",
        version, kOldestReadableVersion, kSchemaVersion)));
  }
  StartSettings settings;
  settings.mode = OpenMode::kReadOnly;
  settings.path = path;
  return Datastore::start(std::move(settings));
}

// No version check is needed here: kFile mode makes the worker migrate the schema itself.
Datastore open_staging_datastore(const std::string& path, bool legacy_import) {
  StartSettings settings;
  settings.mode = OpenMode::kFile;
  settings.path = path;
  settings.legacy.legacy_import_enabled = legacy_import;
  return Datastore::start(std::move(settings));
}

}  // namespace qx::datastore
