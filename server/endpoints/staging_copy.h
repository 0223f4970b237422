// The copy of an export download: the staging file into the pipe that the response reads,
// behind the store's writer while it still writes. Used by the download's own thread.
#pragma once

#include <cstdint>
#include <string>

#include "datastore/staging_progress.h"
#include "platform/result.h"

namespace qx::server::endpoints {

// Why a copy ended before the whole export: the store's export failed, or the copy did (the
// system's reason, or a file that holds less than the writer published).
struct CopyStopped {
  bool store_failed = false;
  std::string reason;  // empty when the store failed
};

// Copies the export from the staging file `from`, at offsets of its own (the writer keeps the
// file position), into `to`, piece by piece as `progress` publishes them, until the export is
// complete and every byte of it is copied. Waits on `progress` while the copy has caught up
// with the writer. The file must hold exactly what was published: one that ends early, or
// holds more or less than the total at the end, is a failure, so that a short or changed file
// never passes for a whole one. Does not abandon `progress`; the caller does on failure.
Result<void, CopyStopped> copy_behind_writer(int from, int to,
                                             datastore::StagingProgress& progress);

}  // namespace qx::server::endpoints
