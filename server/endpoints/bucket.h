// The bucket and event routes under /api/0/buckets: list, read, create and delete buckets;
// read, count, insert, heartbeat and delete events. Every route uses the writer store. The
// four event-writing routes hold the state's write lock from their first store request until
// they have told the query cache what they touched; bucket creation and deletion empty it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/datastore.h"
#include "models/event.h"
#include "models/instant.h"
#include "platform/result.h"
#include "server/endpoints/query_cache.h"
#include "server/http/route.h"
#include "server/http_error.h"

namespace qx::server::endpoints {

inline constexpr std::string_view kBucketTarget = "qx_server::endpoints::bucket";

// Bucket routes.
http::Outcome buckets_get(http::Context& ctx);
http::Outcome bucket_get(http::Context& ctx);
http::Outcome bucket_new(http::Context& ctx);
http::Outcome bucket_delete(http::Context& ctx);

// Event reading routes.
http::Outcome bucket_events_get(http::Context& ctx);
http::Outcome bucket_events_get_single(http::Context& ctx);
http::Outcome bucket_event_count(http::Context& ctx);

// Event writing routes.
http::Outcome bucket_events_create(http::Context& ctx);
http::Outcome bucket_events_heartbeat(http::Context& ctx);
http::Outcome bucket_events_delete_by_id(http::Context& ctx);
http::Outcome bucket_events_delete_many(http::Context& ctx);

// Any character of the Unicode White_Space property (the text is UTF-8).
bool has_white_space(std::string_view text);

// A 400 answer with `message`, logged as a warning of the bucket endpoints.
HttpErrorJson bucket_refusal(std::string message);

// An optional start or end parameter as a strict RFC 3339 time that the store can hold
// (1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z); nothing when absent.
// Errors (400, logged as warnings): "Failed to parse {name}, datetime needs to be in rfc3339
// format: {reason}" and "{name} {text} is outside the supported range (1677-2262)". Without
// `range_checked` any RFC 3339 time is accepted (the store clamps it).
Result<std::optional<models::Instant>, HttpErrorJson> parse_time_param(
    std::string_view name, const std::optional<std::string>& text, bool range_checked = true);

// One stored event in its JSON form, or the HTTP form of the store's error (404 for a missing
// bucket or event).
Result<std::string, HttpErrorJson> fetch_event(const datastore::Datastore& store,
                                               const std::string& bucket_id, int64_t event_id);

// The body of the bulk delete: {"ids": [...]} (other keys skipped) or [[...]].
struct BulkDeleteRequest {
  static constexpr size_t kMaxIds = 10'000;
  std::vector<int64_t> ids;
  static Result<BulkDeleteRequest, models::DecodeError> deserialize(std::string_view json_text);
};

// The 400 answer, logged as a warning under `target`, for an event that the store cannot hold:
// "Event timestamp is outside the storable range of instants" or "Event end time is outside the
// storable range of instants" (timestamp plus duration). Nothing when it fits. The list form
// answers for its first such parsed event.
std::optional<HttpErrorJson> refuse_unstorable(const models::Event& event,
                                               std::string_view target = kBucketTarget);
std::optional<HttpErrorJson> refuse_unstorable(const models::TryVec& events,
                                               std::string_view target = kBucketTarget);

// The time range of each event (timestamp, end), in list order.
std::vector<TimeRange> event_spans(const std::vector<models::Event>& events);

}  // namespace qx::server::endpoints
