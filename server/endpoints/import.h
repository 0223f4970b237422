// The import routes: POST /api/0/import with an export bundle as the JSON body or as the field
// `buckets` of a multipart form. A bucket the store lacks is created with its events (ids
// removed); one it holds gets only the incoming events it does not hold yet, judged by the
// de-duplication key, the event ids and the store's privacy filter preview. The first bucket
// that fails ends the import (the ones before it stay). The store commits before the answer,
// so an answered import survives a crash; the query cache is emptied after every import,
// failed or not. An event the store cannot hold (time stamp or end outside its range) refuses
// the whole bundle with 400 before any bucket is touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "models/bucket.h"
#include "models/event.h"
#include "platform/result.h"
#include "server/http/route.h"
#include "server/http_error.h"
#include "server/state.h"

namespace qx::server::endpoints {

inline constexpr std::string_view kImportTarget = "qx_server::endpoints::import";

// What makes two events the same for an import: the exact timestamp, the duration in
// nanoseconds and the compact JSON of the data (keys in byte order); never the id.
struct DedupKey {
  int64_t seconds = 0;
  int64_t nanos = 0;
  int64_t duration_nanos = 0;
  std::string data;
  friend bool operator==(const DedupKey&, const DedupKey&) = default;
};
struct DedupKeyHash {
  size_t operator()(const DedupKey& key) const;
};

// Error: 500 "Failed to encode event duration for dedup" for a duration beyond 64-bit
// nanoseconds.
Result<DedupKey, HttpErrorJson> dedup_key(const models::Event& event);

// The bundle's events are not held at once: the bundle is read without them, and they are read
// again from the body as the store takes them. A failed bucket answers 500: "Failed to import
// bucket: {}", "Failed to fetch existing events for dedup in '{}': {}", "Failed to preview
// privacy filter for '{}': {}", "Failed to merge events into existing bucket '{}': {}", and
// those of dedup_key.
// POST /api/0/import, application/json
http::Outcome bucket_import_json(http::Context& ctx);
// POST /api/0/import, multipart/form-data
http::Outcome bucket_import_form(http::Context& ctx);

}  // namespace qx::server::endpoints
