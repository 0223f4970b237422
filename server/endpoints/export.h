// The export downloads: every bucket or one bucket as a JSON bundle, one bucket's events as
// CSV. Each is checked against the store before the answer starts and then streamed from the
// store's export (server/endpoints/download_stream.h), read from the store's reader when there
// is one. No route takes the write lock of the server state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datastore/datastore.h"
#include "datastore/staging_file.h"
#include "models/instant.h"
#include "platform/result.h"
#include "server/http/route.h"
#include "server/http_error.h"
#include "server/state.h"

namespace qx::server::endpoints {

// Replaces U+0000–U+001F, U+007F–U+009F, '"', ';' and '\' by '_', character by character;
// every other character (also '/') stays. The text is UTF-8.
std::string sanitize_export_filename(std::string_view name);

struct BucketsExportResponse {
  datastore::Datastore datastore;
  std::string content_disposition;
  std::optional<std::string> bucket_id;  // absent: every bucket
};

// The checks, the file name and the store of a JSON download: the bucket must exist; without
// an id the name is that of the one bucket when the store holds exactly one. The store is the
// reader when there is one, after the writer has committed what it holds.
Result<BucketsExportResponse, HttpErrorJson> prepare_buckets_export(
    ServerState& state, std::optional<std::string> bucket_id);

// GET /api/0/export
http::Outcome buckets_export(http::Context& ctx);
// GET /api/0/buckets/<bucket_id>/export
http::Outcome bucket_export(http::Context& ctx);
// GET /api/0/buckets/<bucket_id>/export/csv?<start>&<end>&<limit>
http::Outcome bucket_events_get_csv(http::Context& ctx);

}  // namespace qx::server::endpoints
