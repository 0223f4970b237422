// Export streaming: each download gets one thread of its own, which nobody joins, and one
// pipe. The thread starts a second one that has the store write the export into an unnamed
// staging file, and copies the file into the pipe's write end behind that writer, as the
// store publishes each write; the response body reads the other end.
//
// The status line waits until the staging file holds its first piece (1 MiB, or the whole
// export when smaller): until then the request's handler waits (on the handler pool), so a
// failure up to that point is answered 500 with its message as JSON. A failure after that
// (the store's, a copy error, a client that went away) cuts the chunked body off without its
// last chunk, so the client never sees a complete-looking file; a copy that stops early
// stops the store's writer as well.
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

namespace qx::server::endpoints {

inline constexpr std::string_view kDownloadTarget = "qx_server::endpoints::util";

// A fresh unnamed staging file in the temporary folder. Error: the system's reason.
Result<datastore::StagingFile, std::string> create_staging_file();

// The JSON bundle of one bucket (or of every bucket) as a streamed 200 response with these
// headers, or the 500 of a failure before the first byte.
http::Outcome stream_json_export(datastore::Datastore store, std::optional<std::string> bucket_id,
                                 std::string content_disposition);

struct CsvExport {
  datastore::Datastore store;
  std::string bucket_id;
  std::optional<models::Instant> start;
  std::optional<models::Instant> end;
  std::optional<uint64_t> limit;
  datastore::StagingFile staging_file;
};

// The CSV of one bucket's events as a streamed 200 response, or the 500 of a failure before
// the first byte.
http::Outcome stream_csv_export(CsvExport job, std::string content_disposition);

}  // namespace qx::server::endpoints
