// The removal of whole buckets from a database file over a DatabaseFile (the sync clean-up of
// this device's staging files), with a marker row in the file's key_value table that records a
// removal whose follow-up (a VACUUM) has not finished yet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/database_file.h"
#include "platform/result.h"

namespace qx::datastore {

struct RemovedRows {
  uint64_t buckets = 0;
  uint64_t events = 0;
};

// In one transaction: deletes each named bucket (a missing one is passed over) with its events
// and, when one was deleted, writes the marker row (`marker_key`, "1", last modified
// `marked_at` in Unix seconds) over any earlier one. A failure rolls the transaction back.
Result<RemovedRows, FileError> remove_buckets(DatabaseFile& file,
                                              const std::vector<std::string>& names,
                                              std::string_view marker_key, int64_t marked_at);

// Whether the marker row is there; a file without a key_value table holds none.
Result<bool, FileError> has_marker(DatabaseFile& file, std::string_view marker_key);

// Deletes the marker row.
Result<void, FileError> clear_marker(DatabaseFile& file, std::string_view marker_key);

}  // namespace qx::datastore
