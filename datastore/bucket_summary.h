// The buckets of a database file with their event counts and newest event ends, in one query
// over a DatabaseFile: what the sync program shows of a file in its status and clean-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datastore/database_file.h"
#include "platform/result.h"

namespace qx::datastore {

struct BucketSummaryRow {
  std::string name;
  std::string hostname;
  int64_t event_count = 0;
  std::optional<int64_t> newest_end;  // nanoseconds since the epoch; none without events
};

struct BucketSummaryError {
  enum class Kind {
    kQuery,  // the query could not be prepared (a file without the store's tables)
    kRow,    // a row could not be read, or a column holds a value of the wrong type
  };
  Kind kind = Kind::kRow;
  std::string message;  // SQLite's text, or InvalidColumnType(0, "name", Integer)
};

// One row per bucket, in the query's row order.
Result<std::vector<BucketSummaryRow>, BucketSummaryError> summarize_buckets(DatabaseFile& file);

}  // namespace qx::datastore
