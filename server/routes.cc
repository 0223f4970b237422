/*
 * Builds the list that ties each method and path pattern to its handler. Three small builders fill
 * in what rows of one HTTP method share, and the constant lists above the table give the types of
 * typed parameters. The handlers come from the endpoint headers and from the web UI, whose
 * serve_fixed and serve_folder make one handler per row. Nothing is mounted here: the caller gets
 * a fresh vector by value.
 */
#include "server/routes.h"

#include "server/endpoints/bucket.h"
#include "server/endpoints/export.h"
#include "server/endpoints/import.h"
#include "server/endpoints/info.h"
#include "server/endpoints/query.h"
#include "server/endpoints/settings.h"
#include "server/webui.h"

namespace qx::server {

namespace {
using http::Exec;
using http::ParamType;
using http::Route;
using namespace endpoints;  // NOLINT: the table names every handler

constexpr const char* kJson = "application/json";
constexpr const char* kForm = "multipart/form-data";

// The execution mode comes before the parameter list, so a GET row with typed parameters has to
// spell out Exec::kBlocking even though it is the default. The empty string in the format position
// means that a GET row names no body format.
Route get(const char* name, const char* base, const char* path, http::Handler h,
          Exec exec = Exec::kBlocking, std::vector<http::ParamSpec> params = {}) {
  return Route{name, "GET", base, path, "", std::move(params), std::nullopt, exec, std::move(h)};
}
// Takes the body format as a required argument, because POST rows differ in it. There is no
// execution argument: a POST row is blocking, as is a DELETE row.
Route post(const char* name, const char* base, const char* path, const char* format,
           http::Handler h, std::vector<http::ParamSpec> params = {}) {
  // The values go in by position, so a change to the order of Route's members has to be repeated
  // in all three builders.
  return Route{name,         "POST",          base,        path, format, std::move(params),
               std::nullopt, Exec::kBlocking, std::move(h)};
}
Route del(const char* name, const char* base, const char* path, http::Handler h,
          std::vector<http::ParamSpec> params = {}) {
  return Route{name,         "DELETE",        base,        path, "", std::move(params),
               std::nullopt, Exec::kBlocking, std::move(h)};
}

// The names here have to match the placeholders in the row's path, such as <start> and <end>.
// These lists are filled during static initialization, so route_table() must not be called from
// another file's static initializer, which could run before they exist.
const std::vector<http::ParamSpec> kRange = {{"start", ParamType::kText, true},
                                             {"end", ParamType::kText, true}};
// Differs from the CSV list below only in the last flag of `limit`, so the strict refusal
// described there is not asked for on the plain event listing.
const std::vector<http::ParamSpec> kRangeLimit = {{"start", ParamType::kText, true},
                                                  {"end", ParamType::kText, true},
                                                  {"limit", ParamType::kU64, true}};
// The CSV download refuses a `limit` that is given but not an unsigned 64-bit number.
const std::vector<http::ParamSpec> kRangeStrictLimit = {{"start", ParamType::kText, true},
                                                        {"end", ParamType::kText, true},
                                                        {"limit", ParamType::kU64, true, true}};
// Signed 64-bit, shared by the GET and the DELETE of a single event, so both read the id the same
// way.
const std::vector<http::ParamSpec> kEventId = {{"event_id", ParamType::kI64}};
}  // namespace

std::vector<Route> route_table() {
  const Exec inl = Exec::kInline;
  // Rows can share a path: the two import rows differ only in body format, and GET and DELETE of
  // one event only in method. The path events/count also has the shape of events/<event_id>,
  // though "count" is no kI64. Folder rows must call their rest-of-path placeholder "file", the
  // name serve_folder's handler asks for.
  std::vector<Route> t = {
      get("root_index", "/", "/", root_index, inl),
      get("root_favicon", "/", "/favicon.ico", serve_fixed("favicon.ico"), inl),
      get("root_fonts", "/", "/fonts/<file..>", serve_folder("fonts"), inl),
      get("root_css", "/", "/css/<file..>", serve_folder("css"), inl),
      get("root_js", "/", "/js/<file..>", serve_folder("js"), inl),
      get("root_static", "/", "/static/<file..>", serve_folder("static"), inl),
      get("root_dark", "/", "/dark.css", serve_fixed("dark.css"), inl),
      get("root_logo", "/", "/logo.png", serve_fixed("logo.png"), inl),
      get("root_manifest", "/", "/manifest.json", serve_fixed("manifest.json"), inl),
      get("server_info", "/api/0/info", "/", endpoints::server_info, inl),

      post("bucket_new", "/api/0/buckets", "/<bucket_id>", kJson, bucket_new),
      del("bucket_delete", "/api/0/buckets", "/<bucket_id>", bucket_delete),
      get("buckets_get", "/api/0/buckets", "/", buckets_get),
      get("bucket_get", "/api/0/buckets", "/<bucket_id>", bucket_get),
      get("bucket_events_get", "/api/0/buckets", "/<bucket_id>/events?<start>&<end>&<limit>",
          bucket_events_get, Exec::kBlocking, kRangeLimit),
      get("bucket_events_get_csv", "/api/0/buckets",
          "/<bucket_id>/export/csv?<start>&<end>&<limit>", bucket_events_get_csv, Exec::kBlocking,
          kRangeStrictLimit),
      post("bucket_events_create", "/api/0/buckets", "/<bucket_id>/events", kJson,
           bucket_events_create),
      post("bucket_events_heartbeat", "/api/0/buckets", "/<bucket_id>/heartbeat?<pulsetime>", kJson,
           bucket_events_heartbeat, {{"pulsetime", ParamType::kF64}}),
      get("bucket_event_count", "/api/0/buckets", "/<bucket_id>/events/count?<start>&<end>",
          bucket_event_count, Exec::kBlocking, kRange),
      get("bucket_events_get_single", "/api/0/buckets",
          "/<bucket_id>/events/<event_id>?<_unused..>", bucket_events_get_single, Exec::kBlocking,
          kEventId),
      del("bucket_events_delete_by_id", "/api/0/buckets", "/<bucket_id>/events/<event_id>",
          bucket_events_delete_by_id, kEventId),
      post("bucket_events_delete_many", "/api/0/buckets", "/<bucket_id>/events/delete", kJson,
           bucket_events_delete_many),
      get("bucket_export", "/api/0/buckets", "/<bucket_id>/export", bucket_export),

      post("query", "/api/0/query", "/?<cache>", kJson, query, {{"cache", ParamType::kBool, true}}),

      post("bucket_import_json", "/api/0/import", "/", kJson, bucket_import_json),
      post("bucket_import_form", "/api/0/import", "/", kForm, bucket_import_form),

      get("buckets_export", "/api/0/export", "/", buckets_export),

      get("setting_get", "/api/0/settings", "/<key>", setting_get),
      post("setting_set", "/api/0/settings", "/<key>", kJson, setting_set),
      del("setting_delete", "/api/0/settings", "/<key>", setting_delete),
      get("settings_get", "/api/0/settings", "/", settings_get),
  };
  return t;
}

}  // namespace qx::server
