// The two ways the sync program opens a store on a database file: a peer's file read-only after
// a schema-version check, and this device's staging file read-write. The server never calls
// them.
#pragma once

#include <string>

#include "datastore/datastore.h"

namespace qx::datastore {

// A ReadOnly store on an existing peer file whose schema version (user_version, or the version
// its tables show when that is 0) lies in 4..6. Errors: InternalError "read-only open failed
// for …" or "user_version read failed for …"; OldDbVersion "Tried to open a database with an
// incompatible database version! …". No worker starts on error.
StoreResult<Datastore> open_peer_datastore(const std::string& path);

// A File store (read-write, created when missing), with the legacy import only when asked.
// Never fails here: a file that cannot be opened shows as errors of the later requests.
Datastore open_staging_datastore(const std::string& path, bool legacy_import);

}  // namespace qx::datastore
