// The per-row texts of the exports, written straight from the stored integers into a caller's
// buffer: the same bytes as the models' time and number writers give for the event read from
// the row, without building the instant's civil date for every row or the shortest digits of
// the duration's double. Not thread-safe (the time text keeps the last day it wrote).
#pragma once

#include <cstddef>
#include <cstdint>

#include "datastore/internal/access.h"

namespace qx::datastore {

// Room for any text below.
inline constexpr size_t kExportTextSize = 48;

// The instant of `nanos` since the epoch as "2023-11-14T22:13:20.5Z" (`zulu`) or
// "…+00:00", as models::write_time_z / write_time_offset write it. Consecutive rows mostly
// share a day, so the date part is kept from one call to the next.
class ExportTimeText {
 public:
  size_t write(int64_t nanos, bool zulu, char* out);

 private:
  int64_t day_ = INT64_MIN;  // the day held in date_, or none
  char date_[10] = {};       // "YYYY-MM-DD"
};

// The duration from `start` to `end` (stored nanoseconds) as the JSON writer prints its seconds
// (4.251, 5.0, 0.000123). False when the value needs the general path: a difference beyond the
// 64-bit range, more than fifteen significant digits, or the exponent form.
bool json_duration_chars(int64_t start, int64_t end, char* out, size_t& size);

// The same duration as the CSV cell: sign, whole seconds, '.', nine digits. False when the
// difference leaves the 64-bit range.
bool csv_duration_chars(int64_t start, int64_t end, char* out, size_t& size);

}  // namespace qx::datastore
