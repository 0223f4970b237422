// This device's own staging database when it is damaged. The file holds nothing that the local
// server does not (a push fills it from there), and a two-way folder-sync tool may carry a torn
// or stale copy of it back over it. A damaged file is set aside beside itself and kept, so that
// a fresh one takes its place and the push fills it again; peers resume from what they hold.
// Logs with the target qx_sync::sync.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "models/instant.h"
#include "platform/result.h"

namespace qx::sync::engine {

// "{file name}.damaged-{time}" beside `db`, the time in UTC as "YYYYMMDDTHHMMSS.nnnnnnnnnZ",
// which sorts in time order, holds no character a file system refuses, and whose extension is
// never "db" (so no walk of the sync folder takes the file for a database).
std::filesystem::path set_aside_name(const std::filesystem::path& db, models::Instant at);

// Runs SQLite's quick check on `db` over a read-only connection (which changes nothing in the
// database, though SQLite may create its -wal and -shm for a file in WAL mode). A file that SQLite
// finds corrupt or not a database, or whose check reports damage, is renamed to set_aside_name (its
// -wal and -shm first, to the same name with their suffix), never over an existing file, and a
// warning names both paths; the new path of the database is returned. None: no file, a sound
// one, or one the check could not judge (any other error, which the store's open then meets).
// Error: a rename failed (the file stays where it was).
Result<std::optional<std::filesystem::path>, std::string> set_aside_if_damaged(
    const std::filesystem::path& db);

}  // namespace qx::sync::engine
