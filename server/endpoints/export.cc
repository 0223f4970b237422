#include "server/endpoints/export.h"

#include <fmt/format.h>

#include <vector>

#include "datastore/request.h"
#include "models/json/utf8.h"
#include "platform/log.h"
#include "server/endpoints/bucket.h"
#include "server/endpoints/download_stream.h"
#include "server/endpoints/reader_commit.h"

namespace qx::server::endpoints {

namespace req = datastore::request;

namespace {

bool replaced_in_file_name(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '"' || c == ';' || c == '\\';
}

std::string content_disposition(std::string_view file_name) {
  return fmt::format("attachment; filename=\"{}\"", sanitize_export_filename(file_name));
}

// The store an export reads. With readers beside the writer, the last of them (the one the
// other reads go to last), once the writer has committed the writes answered so far, so that the
// writer goes on serving writes while the export is written; otherwise the writer. A failed commit
// is answered 500 with its message: the export would lack writes that were answered.
Result<datastore::Datastore, HttpErrorJson> export_store(ServerState& state) {
  if (auto done = commit_before_read(state, all_time(), kDownloadTarget, "export"); !done) {
    return Err(std::move(done.error()));
  }
  if (state.readers.empty()) return state.datastore;
  return state.readers.last();
}

}  // namespace

std::string sanitize_export_filename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    size_t n = models::json::decode_utf8(name, i, cp);
    if (n == 0) {  // not UTF-8: a single byte, kept as it is
      out.push_back(name[i++]);
      continue;
    }
    if (replaced_in_file_name(cp)) {
      out.push_back('_');
    } else {
      out.append(name.substr(i, n));
    }
    i += n;
  }
  return out;
}

Result<BucketsExportResponse, HttpErrorJson> prepare_buckets_export(
    ServerState& state, std::optional<std::string> bucket_id) {
  std::string file_name;
  if (bucket_id) {
    auto bucket = state.datastore.call(req::GetBucket{*bucket_id});
    if (!bucket) return Err(HttpErrorJson::from(std::move(bucket.error())));
    file_name = fmt::format("qx-bucket-export_{}.json", *bucket_id);
  } else {
    auto buckets = state.datastore.call(req::GetBuckets{});
    if (!buckets) return Err(HttpErrorJson::from(std::move(buckets.error())));
    file_name = buckets->size() == 1
                    ? fmt::format("qx-bucket-export_{}.json", buckets->begin()->first)
                    : std::string("qx-buckets-export.json");
  }
  auto store = export_store(state);
  if (!store) return Err(std::move(store.error()));
  return BucketsExportResponse{std::move(*store), content_disposition(file_name),
                               std::move(bucket_id)};
}

namespace {

http::Outcome respond(Result<BucketsExportResponse, HttpErrorJson> prepared) {
  if (!prepared) return std::move(prepared.error());
  return stream_json_export(std::move(prepared->datastore), std::move(prepared->bucket_id),
                            std::move(prepared->content_disposition));
}

}  // namespace

http::Outcome buckets_export(http::Context& ctx) {
  return respond(prepare_buckets_export(ctx.state<ServerState>(), std::nullopt));
}

http::Outcome bucket_export(http::Context& ctx) {
  return respond(
      prepare_buckets_export(ctx.state<ServerState>(), ctx.param<std::string>("bucket_id")));
}

http::Outcome bucket_events_get_csv(http::Context& ctx) {
  ServerState& state = ctx.state<ServerState>();
  const std::string& bucket_id = ctx.param<std::string>("bucket_id");
  auto start = parse_time_param("starttime", ctx.optional<std::string>("start"), false);
  if (!start) return std::move(start.error());
  auto end = parse_time_param("endtime", ctx.optional<std::string>("end"), false);
  if (!end) return std::move(end.error());
  std::optional<uint64_t> limit = ctx.optional<uint64_t>("limit");

  if (auto bucket = state.datastore.call(req::GetBucket{bucket_id}); !bucket) {
    return HttpErrorJson::from(std::move(bucket.error()));
  }
  // A failing event query shows as a proper error before the answer starts.
  if (auto probe = state.datastore.call(req::GetEvents{bucket_id, *start, *end, 1}); !probe) {
    return HttpErrorJson::from(std::move(probe.error()));
  }
  auto store = export_store(state);
  if (!store) return std::move(store.error());
  auto staging = create_staging_file();
  if (!staging) {
    return HttpErrorJson(500,
                         fmt::format("Failed to create CSV staging file: {}", staging.error()));
  }
  CsvExport job{std::move(*store), bucket_id, *start, *end, limit, std::move(*staging)};
  return stream_csv_export(std::move(job),
                           content_disposition(fmt::format("qx-events-export-{}.csv", bucket_id)));
}

}  // namespace qx::server::endpoints
