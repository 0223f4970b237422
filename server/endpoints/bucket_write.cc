// The event-writing routes. Each takes the write lock before its first store request and
// releases it once the query cache has been told of the write, so that writes reach the store
// and the cache one at a time and in the same order.
#include <unordered_set>

#include "datastore/refusals.h"
#include "datastore/request.h"
#include "models/json/number_text.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "server/api_json.h"
#include "server/endpoints/bucket.h"
#include "server/state.h"

namespace qx::server::endpoints {

namespace req = datastore::request;

namespace {

// The duration in whole milliseconds, truncated toward zero, as seconds.
double whole_millis_seconds(models::Span d) {
  int64_t ms = 0;
  // When the seconds times 1000 do not fit an int64_t, the plain value in seconds is returned and
  // the cut to whole milliseconds is given up.
  if (__builtin_mul_overflow(d.secs(), int64_t{1000}, &ms)) return d.seconds();
  int64_t sub = d.subsec_nanos() / 1'000'000;  // subsec is 0..1e9-1 above a floored second
  // Seconds are floored, so a negative span counts its nanoseconds upwards and plain division
  // would round away from zero. For -1.5 ms, secs is -1 and the nanoseconds are 998,500,000: ms is
  // -1000, sub is 998 and becomes 999, and the result is -0.001 instead of -0.002.
  if (d.secs() < 0 && d.subsec_nanos() % 1'000'000 != 0) ++sub;
  return static_cast<double>(ms + sub) / 1000.0;
}

}  // namespace

// The body is read and decoded before the lock is taken, so a slow client does not hold up other
// writers. The whole list is checked before the insert, so one bad event refuses the request with
// nothing stored.
http::Outcome bucket_events_create(http::Context& ctx) {
  auto body = ApiJson<std::vector<models::Event>>::from(ctx);
  if (!body) return std::move(body.error());
  std::vector<models::Event> events = std::move(*body);
  ServerState& state = ctx.state<ServerState>();
  const auto& bucket_id = ctx.param<std::string>("bucket_id");

  MutexLock lock(state.write_lock);
  for (const models::Event& e : events) {
    if (e.duration.is_negative()) {
      // The lock is given up before the refusal is built and logged, as neither needs the store or
      // the cache.
      lock.unlock();
      return bucket_refusal(
          fmt::format("Invalid event: duration must be non-negative, got {}s",
                      models::json::plain_number(whole_millis_seconds(e.duration))));
    }
    if (auto refusal = refuse_unstorable(e)) {
      lock.unlock();
      return std::move(*refusal);
    }
  }
  // Has to happen before the events are moved into the insert request below.
  std::vector<TimeRange> ranges = event_spans(events);
  for (const models::Event& e : events) {
    if (!e.id) continue;
    // The insert replaces the stored event with this id, so its old range changes too.
    if (auto old = state.datastore.call(req::GetEvent{bucket_id, *e.id})) {
      ranges.push_back({old->timestamp, old->endtime()});
    }
  }
  auto stored = state.datastore.call(req::InsertEvents{bucket_id, std::move(events)});
  if (!stored) {
    lock.unlock();
    // An error about a foreign event id is answered as a logged 400 with the store's text; other
    // errors get their usual HTTP form.
    if (datastore::is_foreign_event_id(stored.error())) return bucket_refusal(stored.error().text);
    return HttpErrorJson::from(std::move(stored.error()));
  }
  state.result_cache->record_write(std::move(ranges));
  lock.unlock();
  std::string out;
  models::serialize_event_list(*stored, out);
  return http::Response::json(200, std::move(out));
}

http::Outcome bucket_events_heartbeat(http::Context& ctx) {
  auto body = ApiJson<models::Event>::from(ctx);
  if (!body) return std::move(body.error());
  ServerState& state = ctx.state<ServerState>();
  const double pulsetime = ctx.param<double>("pulsetime");

  MutexLock lock(state.write_lock);
  if (pulsetime < 0) {
    lock.unlock();
    return bucket_refusal(fmt::format("Invalid pulsetime: must be non-negative, got {}",
                                      models::json::plain_number(pulsetime)));
  }
  if (auto refusal = refuse_unstorable(*body)) {
    lock.unlock();
    return std::move(*refusal);
  }
  // Taken now because the body is moved into the heartbeat request on the next step.
  TimeRange sent{body->timestamp, body->endtime()};
  auto merged = state.datastore.call(
      req::Heartbeat{ctx.param<std::string>("bucket_id"), std::move(*body), pulsetime});
  if (!merged) return HttpErrorJson::from(std::move(merged.error()));
  // The event the store returns need not cover the same time as the one sent, so the cache is told
  // of both ranges.
  state.result_cache->record_write({{merged->timestamp, merged->endtime()}, sent});
  lock.unlock();
  return http::Response::json(200, merged->serialize());
}

http::Outcome bucket_events_delete_by_id(http::Context& ctx) {
  ServerState& state = ctx.state<ServerState>();
  const auto& bucket_id = ctx.param<std::string>("bucket_id");
  const int64_t event_id = ctx.param<int64_t>("event_id");

  MutexLock lock(state.write_lock);
  // The lookup must come before the delete, since afterwards the event's time can no longer be
  // read. Its own error is not answered: the result of the delete alone decides the status.
  auto found = state.datastore.call(req::GetEvent{bucket_id, event_id});
  auto deleted = state.datastore.call(req::DeleteEventsById{bucket_id, {event_id}});
  if (!deleted) return HttpErrorJson::from(std::move(deleted.error()));
  if (found) state.result_cache->record_write({{found->timestamp, found->endtime()}});
  return http::Response::empty(200);
}

http::Outcome bucket_events_delete_many(http::Context& ctx) {
  auto bytes = body_bytes(ctx.request().body());
  if (!bytes) return std::move(bytes.error());
  auto body = BulkDeleteRequest::deserialize(bytes->view());
  // The plain body guard: the catchers answer the bare reason.
  if (!body) {
    // Text that is not valid JSON gives 400; JSON that does not have the expected form gives 422.
    return http::Outcome::failure(body.error().kind == models::DecodeError::Kind::kSyntax ? 400
                                                                                          : 422);
  }
  // The limit applies to the ids as sent, before duplicates are dropped: 10,000 pass, while 10,001
  // copies of one id are refused.
  if (body->ids.size() > BulkDeleteRequest::kMaxIds) {
    return HttpErrorJson(413, fmt::format("Too many ids in bulk delete request: {} (max {})",
                                          body->ids.size(), BulkDeleteRequest::kMaxIds));
  }
  ServerState& state = ctx.state<ServerState>();
  const auto& bucket_id = ctx.param<std::string>("bucket_id");

  MutexLock lock(state.write_lock);
  // Asked first so that a missing bucket is answered as an error even when the id list is empty,
  // instead of as a count of 0.
  if (auto bucket = state.datastore.call(req::GetBucket{bucket_id}); !bucket) {
    return HttpErrorJson::from(std::move(bucket.error()));
  }
  std::unordered_set<int64_t> seen;
  std::vector<models::Event> held;
  for (int64_t id : body->ids) {
    // Each id is looked up once, so a repeated one is not counted twice: for [4,4,9] with only 4
    // stored, the answer is 1.
    if (!seen.insert(id).second) continue;
    auto event = state.datastore.call(req::GetEvent{bucket_id, id});
    if (event) {
      held.push_back(std::move(*event));
    } else if (event.error().kind != datastore::DatastoreError::Kind::kNoSuchEvent) {
      return HttpErrorJson::from(std::move(event.error()));
    }
  }
  if (held.empty()) return http::Response::json(200, "0");
  std::vector<int64_t> ids;
  ids.reserve(held.size());
  // Relies on events read from the store having their id set; an empty optional must not be
  // dereferenced.
  for (const models::Event& e : held) ids.push_back(*e.id);
  auto deleted = state.datastore.call(req::DeleteEventsById{bucket_id, std::move(ids)});
  // Whatever the delete did, the found events may be gone.
  state.result_cache->record_write(event_spans(held));
  lock.unlock();
  if (!deleted) return HttpErrorJson::from(std::move(deleted.error()));
  // The number counts the distinct events found before the delete, not a figure reported by the
  // delete itself.
  return http::Response::json(200, std::to_string(held.size()));
}

}  // namespace qx::server::endpoints
