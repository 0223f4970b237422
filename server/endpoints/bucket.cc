/*
 * Turns the parameters and body of a bucket request or an event read into datastore requests, and
 * the results into JSON answers or HTTP errors. Each route stops at its first failure: parameters
 * that need parsing are checked before the store is asked, and a store error becomes the answer
 * through HttpErrorJson::from. Creating or deleting a bucket goes to the writer store and then
 * empties the query cache, while the reads of event contents first obtain a store that suits the
 * time range they cover. The checks on times, host names and storable events are plain functions
 * without shared state, and the event-writing routes use some of them too.
 */
#include "server/endpoints/bucket.h"

#include <variant>

#include "datastore/refusals.h"
#include "datastore/request.h"
#include "models/json/messages.h"
#include "models/json/reader.h"
#include "models/json/utf8.h"
#include "models/json/writer.h"
#include "models/time_text.h"
#include "platform/log.h"
#include "server/api_json.h"
#include "server/endpoints/reader_commit.h"
#include "server/env/identity.h"
#include "server/http/uri.h"
#include "server/state.h"

namespace qx::server::endpoints {

namespace req = datastore::request;
using models::json::MapAccess;
using models::json::Reader;
using models::json::SeqAccess;

// The message is logged before it is moved into the answer, so the log and the client get the same
// text.
HttpErrorJson bucket_refusal(std::string message) {
  log::warn(kBucketTarget, "{}", message);
  return HttpErrorJson(400, std::move(message));
}

namespace {

// An optional query parameter given more than once counts as absent.
template <class T>
std::optional<T> optional_once(const http::Context& ctx, std::string_view name) {
  // Values are not compared: limit=5&limit=5 already counts as two and gives nothing. A repeated
  // parameter therefore never causes an error answer here; the route goes on as if it had not been
  // sent.
  if (auto query = ctx.request().query()) {
    int seen = 0;
    for (const auto& pair : http::query_pairs(*query)) seen += pair.first == name ? 1 : 0;
    if (seen > 1) return std::nullopt;
  }
  return ctx.optional<T>(name);
}

// Both ends of each range count. U+200B, the zero width space, lies just past the 0x2000 to 0x200A
// range and is not white space here.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The number of ids is not held against kMaxIds here; bucket_events_delete_many does that once the
// body is decoded.
bool read_ids(Reader& r, std::vector<int64_t>& ids) {
  return models::json::read_list(r, ids, [](Reader& rr, int64_t& id) { return rr.read_i64(id); });
}

// Reads the object form. A second "ids" key is an error, not a merge: {"ids":[1],"ids":[2]} fails
// at the second key, before its value is read.
bool read_bulk_map(Reader& r, BulkDeleteRequest& out) {
  MapAccess map(r);
  bool seen = false;
  std::string_view key;
  while (map.next_key(key)) {
    bool is_ids = key == "ids";
    if (is_ids && seen) return r.data_error(models::json::duplicate_field("ids"));
    if (!map.colon()) return false;
    if (is_ids) {
      seen = true;
      if (!read_ids(r, out.ids)) return false;
    } else if (!r.skip_value()) {
      return false;
    }
  }
  // next_key ends the loop both at the end of the object and on a read error. The error has to be
  // returned first, or broken text would be reported as a missing "ids" field.
  if (r.failed()) return false;
  if (!seen) return r.data_error(models::json::missing_field("ids"));
  return true;
}

// Reads the array form, where the id list is the first element: for [[4,9]] next() steps to the
// inner list and read_ids takes 4 and 9. An empty outer array has no such element and is refused
// with length 0.
bool read_bulk_seq(Reader& r, BulkDeleteRequest& out) {
  SeqAccess seq(r);
  if (!seq.next()) {
    return r.data_error(models::json::invalid_length(0, "struct BulkDeleteRequest with 1 element"));
  }
  return read_ids(r, out.ids);
}

}  // namespace

// Decodes whole characters instead of looking at bytes, because a byte such as 0xA0 is also part
// of other characters: "à" is C3 A0 in UTF-8 and must not count as a no-break space, which is C2
// A0.
bool has_white_space(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = models::json::decode_utf8(text, i, cp);
    // Bytes that do not decode are stepped over one at a time. Without the step the loop would
    // stay at the same index for ever.
    if (n == 0) {
      ++i;
      continue;
    }
    if (is_white_space(cp)) return true;
    i += n;
  }
  return false;
}

Result<BulkDeleteRequest, models::DecodeError> BulkDeleteRequest::deserialize(
    std::string_view json_text) {
  return models::json::read_document<BulkDeleteRequest>(
      json_text, [](Reader& r, BulkDeleteRequest& out) {
        return models::json::read_struct(r, "struct BulkDeleteRequest", out, read_bulk_map,
                                         read_bulk_seq);
      });
}

std::optional<HttpErrorJson> refuse_unstorable(const models::Event& event,
                                               std::string_view target) {
  auto range = datastore::stored_range(event);
  if (range) return std::nullopt;
  log::warn(target, "{}", range.error());
  return HttpErrorJson(400, std::move(range.error()));
}

std::optional<HttpErrorJson> refuse_unstorable(const models::TryVec& events,
                                               std::string_view target) {
  for (const models::ParseOutcome& outcome : events.inner) {
    const auto* parsed = std::get_if<models::ParseOutcome::Parsed>(&outcome.value);
    // An entry that did not parse holds no event to check, so it causes no refusal here.
    if (parsed == nullptr) continue;
    if (auto refusal = refuse_unstorable(parsed->event, target)) return refusal;
  }
  return std::nullopt;
}

// The ranges hold their own copies of the times, so a caller can move the events into a store
// request afterwards and still report what was touched.
std::vector<TimeRange> event_spans(const std::vector<models::Event>& events) {
  std::vector<TimeRange> out;
  out.reserve(events.size());
  for (const models::Event& e : events) out.push_back({e.timestamp, e.endtime()});
  return out;
}

// The result has three outcomes: an error to answer with, success holding nothing when the
// parameter is absent, and success holding a time. Callers must test for the error before they
// look at the optional.
Result<std::optional<models::Instant>, HttpErrorJson> parse_time_param(
    std::string_view name, const std::optional<std::string>& text, bool range_checked) {
  if (!text) return std::optional<models::Instant>();
  auto t = models::parse_time_rfc3339(*text);
  if (!t) {
    return Err(bucket_refusal(fmt::format(
        "Failed to parse {}, datetime needs to be in rfc3339 format: {}", name, t.error())));
  }
  // Both limits are themselves accepted. 1500-01-01T00:00:00Z parses, but is refused here; with
  // range_checked false it is returned as it is.
  if (range_checked &&
      (*t < models::Instant::min_storable() || *t > models::Instant::max_storable())) {
    return Err(bucket_refusal(
        fmt::format("{} {} is outside the supported range (1677-2262)", name, *text)));
  }
  return std::optional<models::Instant>(*t);
}

Result<std::string, HttpErrorJson> fetch_event(const datastore::Datastore& store,
                                               const std::string& bucket_id, int64_t event_id) {
  auto event = store.call(req::GetEventJson{bucket_id, event_id});
  if (!event) return Err(HttpErrorJson::from(std::move(event.error())));
  return std::move(*event);
}

http::Outcome buckets_get(http::Context& ctx) {
  auto buckets = ctx.state<ServerState>().datastore.call(req::GetBuckets{});
  if (!buckets) return HttpErrorJson::from(std::move(buckets.error()));
  std::string body = "{";
  bool first = true;
  for (const auto& [id, bucket] : *buckets) {
    if (!first) body.push_back(',');
    first = false;
    // The id goes through the JSON string writer, so quotes or backslashes in it cannot break the
    // hand-built object. With no buckets the body is {}.
    models::json::write_string(body, id);
    body.push_back(':');
    bucket.serialize(body);
  }
  body.push_back('}');
  return http::Response::json(200, std::move(body));
}

http::Outcome bucket_get(http::Context& ctx) {
  const auto& bucket_id = ctx.param<std::string>("bucket_id");
  auto bucket = ctx.state<ServerState>().datastore.call(req::GetBucket{bucket_id});
  if (!bucket) return HttpErrorJson::from(std::move(bucket.error()));
  return http::Response::json(200, bucket->serialize());
}

http::Outcome bucket_new(http::Context& ctx) {
  auto body = ApiJson<models::Bucket>::from(ctx);
  if (!body) return std::move(body.error());
  ServerState& state = ctx.state<ServerState>();
  const auto& bucket_id = ctx.param<std::string>("bucket_id");
  models::Bucket bucket = std::move(*body);
  // The id in the path wins over whatever id the body carries.
  bucket.id = bucket_id;
  if (bucket.events) {
    if (auto refusal = refuse_unstorable(*bucket.events)) return std::move(*refusal);
  }

  // "!local" stands for the server's own host: the name is filled in here and the device id is
  // added to the bucket's data. A name obtained this way skips the white space check below.
  if (bucket.hostname == "!local") {
    bucket.hostname = env::get_hostname();
    bucket.data["device_id"] = state.device_id;
  } else if (has_white_space(bucket.hostname)) {
    // A bucket created before host names were checked keeps answering 304.
    auto existing = state.datastore.call(req::GetBucket{bucket_id});
    if (!existing) {
      // Only a bucket that is known not to exist leads to the host name refusal. Any other store
      // error is answered as itself, and an existing bucket goes on to CreateBucket, whose error
      // then decides the answer.
      if (existing.error().kind != datastore::DatastoreError::Kind::kNoSuchBucket) {
        return HttpErrorJson::from(std::move(existing.error()));
      }
      return bucket_refusal(
          fmt::format("Invalid hostname {}: hostname may not contain whitespace", bucket.hostname));
    }
  }
  if (auto created = state.datastore.call(req::CreateBucket{std::move(bucket)}); !created) {
    return HttpErrorJson::from(std::move(created.error()));
  }
  // Reached only after the store has accepted the bucket; a failed creation leaves the cached
  // results in place.
  state.result_cache->invalidate_all();
  return http::Response::empty(200);
}

http::Outcome bucket_delete(http::Context& ctx) {
  ServerState& state = ctx.state<ServerState>();
  const auto& bucket_id = ctx.param<std::string>("bucket_id");
  if (auto deleted = state.datastore.call(req::DeleteBucket{bucket_id}); !deleted) {
    return HttpErrorJson::from(std::move(deleted.error()));
  }
  // Emptying the cache must follow the deletion. Done earlier, a query running in between could
  // fill it again from the events about to go.
  state.result_cache->invalidate_all();
  return http::Response::empty(200);
}

// The event reads go to a reader, which the writes they overlap have reached first: the range
// read, and for one event by id all time (its time is known only once it is read).
http::Outcome bucket_events_get(http::Context& ctx) {
  auto start = parse_time_param("starttime", optional_once<std::string>(ctx, "start"));
  if (!start) return std::move(start.error());
  auto end = parse_time_param("endtime", optional_once<std::string>(ctx, "end"));
  if (!end) return std::move(end.error());
  // A missing bound widens the range used for choosing the store to the earliest or latest
  // instant. The request below still gets the bounds as optionals, so the store can tell an absent
  // bound from a given one.
  const TimeRange read{start->value_or(models::Instant::min()),
                       end->value_or(models::Instant::max())};
  auto store = store_for_read(ctx.state<ServerState>(), {read}, kBucketTarget, "event read");
  if (!store) return std::move(store.error());
  auto events = (*store)->call(req::GetEventsJson{ctx.param<std::string>("bucket_id"), *start, *end,
                                                  optional_once<uint64_t>(ctx, "limit")});
  if (!events) return HttpErrorJson::from(std::move(events.error()));
  return http::Response::json(200, std::move(*events));
}

http::Outcome bucket_events_get_single(http::Context& ctx) {
  auto store = store_for_read(ctx.state<ServerState>(), all_time(), kBucketTarget, "event read");
  if (!store) return std::move(store.error());
  // The first star opens the result, the second the store handle inside it.
  auto event =
      fetch_event(**store, ctx.param<std::string>("bucket_id"), ctx.param<int64_t>("event_id"));
  if (!event) return std::move(event.error());
  return http::Response::json(200, std::move(*event));
}

// Unlike the two event reads above, the count asks the state's own datastore directly, so there is
// no range to work out for store_for_read.
http::Outcome bucket_event_count(http::Context& ctx) {
  auto start = parse_time_param("starttime", optional_once<std::string>(ctx, "start"));
  if (!start) return std::move(start.error());
  auto end = parse_time_param("endtime", optional_once<std::string>(ctx, "end"));
  if (!end) return std::move(end.error());
  auto count = ctx.state<ServerState>().datastore.call(
      req::GetEventCount{ctx.param<std::string>("bucket_id"), *start, *end});
  if (!count) return HttpErrorJson::from(std::move(count.error()));
  // The body is the bare number, for example 3, which is valid JSON by itself.
  return http::Response::json(200, std::to_string(*count));
}

}  // namespace qx::server::endpoints
