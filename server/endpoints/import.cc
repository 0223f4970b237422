#include "server/endpoints/import.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "datastore/request.h"
#include "models/json/writer.h"
#include "platform/log.h"
#include "server/api_json.h"
#include "server/endpoints/bucket.h"
#include "server/http/multipart.h"

namespace qx::server::endpoints {

namespace req = datastore::request;
using models::Event;

size_t DedupKeyHash::operator()(const DedupKey& key) const {
  size_t h = std::hash<std::string>()(key.data);
  for (int64_t part : {key.seconds, key.nanos, key.duration_nanos}) {
    h ^= std::hash<int64_t>()(part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

Result<DedupKey, HttpErrorJson> dedup_key(const Event& event) {
  std::optional<int64_t> nanos = event.duration.total_nanos();
  if (!nanos) return Err(HttpErrorJson(500, "Failed to encode event duration for dedup"));
  // The writer emits object keys in the map's (byte) order and cannot fail.
  return DedupKey{event.timestamp.unix_seconds(), event.timestamp.subsec_nanos(), *nanos,
                  models::json::to_text(event.data)};
}

namespace {

using KeySet = std::unordered_set<DedupKey, DedupKeyHash>;

bool duration_less(models::Span a, models::Span b) {
  return a.secs() != b.secs() ? a.secs() < b.secs() : a.subsec_nanos() < b.subsec_nanos();
}

// The incoming events that the bucket does not hold yet, in incoming order.
Result<std::vector<Event>, HttpErrorJson> events_to_merge(const ServerState& state,
                                                          const std::string& bucket_id,
                                                          std::vector<Event> incoming) {
  models::Instant start = incoming.front().timestamp;
  models::Instant end = incoming.front().endtime();
  for (const Event& e : incoming) {
    start = std::min(start, e.timestamp);
    end = std::max(end, e.endtime());
  }
  auto stored = state.datastore.call(req::GetEvents{bucket_id, start, end, std::nullopt});
  if (!stored) {
    return Err(
        HttpErrorJson(500, fmt::format("Failed to fetch existing events for dedup in '{}': {}",
                                       bucket_id, stored.error().debug())));
  }
  KeySet existing;
  std::unordered_map<int64_t, const Event*> by_id;
  for (const Event& e : *stored) {
    auto key = dedup_key(e);
    if (!key) return Err(std::move(key.error()));
    existing.insert(std::move(*key));
    if (e.id) by_id.emplace(*e.id, &e);
  }
  auto preview = state.datastore.call(req::PreviewPrivacyFilters{bucket_id, incoming});
  if (!preview) {
    return Err(HttpErrorJson(500, fmt::format("Failed to preview privacy filter for '{}': {}",
                                              bucket_id, preview.error().debug())));
  }
  std::vector<Event> kept;
  for (size_t i = 0; i < incoming.size() && i < preview->size(); ++i) {
    const std::optional<Event>& b = (*preview)[i];
    if (!b) continue;  // the filters would drop it
    Event& a = incoming[i];
    auto key_a = dedup_key(a);
    if (!key_a) return Err(std::move(key_a.error()));
    auto key_b = dedup_key(*b);
    if (!key_b) return Err(std::move(key_b.error()));
    if (existing.contains(*key_a) || existing.contains(*key_b)) continue;  // stored already
    auto twin = a.id ? by_id.find(*a.id) : by_id.end();
    if (twin == by_id.end()) {
      a.id.reset();
    } else {
      const Event& x = *twin->second;
      if (x.timestamp != a.timestamp) {
        a.id.reset();
      } else if (duration_less(a.duration, x.duration) &&
                 (models::json_equal(b->data, x.data) || models::json_equal(a.data, x.data))) {
        continue;  // an older, shorter state of the stored event
      }
      // Otherwise it keeps its id, so that the store replaces the stored event.
    }
    kept.push_back(std::move(a));
  }
  return kept;
}

Result<void, HttpErrorJson> import_bucket(const ServerState& state, models::Bucket bucket) {
  const std::string id = bucket.id;
  auto failed = [](const datastore::DatastoreError& error) {
    std::string message = fmt::format("Failed to import bucket: {}", error.debug());
    log::warn(kImportTarget, "{}", message);
    return HttpErrorJson(500, std::move(message));
  };
  auto known = state.datastore.call(req::GetBucket{id});
  if (!known) {
    if (known.error().kind != datastore::DatastoreError::Kind::kNoSuchBucket) {
      return Err(failed(known.error()));
    }
    // A new bucket takes the events as they came, without their ids; the merge alone needs
    // the ids, so a new bucket's events are neither copied nor unpacked here. Should the bucket
    // be created by another call in between, the import fails and a retry merges.
    if (bucket.events) {
      for (models::ParseOutcome& outcome : bucket.events->inner) {
        if (auto* parsed = std::get_if<models::ParseOutcome::Parsed>(&outcome.value)) {
          parsed->event.id.reset();
        }
      }
    }
    auto created = state.datastore.call(req::CreateBucket{std::move(bucket)});
    if (!created) return Err(failed(created.error()));
    return {};
  }
  log::info(kImportTarget, "Bucket '{}' already exists, merging events", id);
  if (!bucket.events) return {};
  std::vector<Event> incoming = std::move(*bucket.events).into_events();
  if (incoming.empty()) return {};
  auto kept = events_to_merge(state, id, std::move(incoming));
  if (!kept) return Err(std::move(kept.error()));
  if (kept->empty()) return {};
  if (auto inserted = state.datastore.call(req::InsertEvents{id, std::move(*kept)}); !inserted) {
    std::string message = fmt::format("Failed to merge events into existing bucket '{}': {}", id,
                                      inserted.error().debug());
    log::warn(kImportTarget, "{}", message);
    return Err(HttpErrorJson(500, std::move(message)));
  }
  return {};
}

http::Outcome finish_import(const ServerState& state, models::BucketsExport bundle) {
  // An event the store cannot hold refuses the whole bundle before any bucket is touched.
  for (const auto& [key, bucket] : bundle.buckets) {
    if (!bucket.events) continue;
    if (auto refusal = refuse_unstorable(*bucket.events, kImportTarget)) return std::move(*refusal);
  }
  auto imported = import_buckets(state, std::move(bundle));
  // Merged events would otherwise wait for the store's next commit, and a crash before it would
  // lose an import already answered; the buckets handled before a failure are kept too. A
  // failed commit is logged by the store, and after a failed import that import's error stands.
  auto committed = state.datastore.call(req::ForceCommit{});
  // Stored events may have changed anywhere in time, also when the import failed halfway.
  state.result_cache->invalidate_all();
  if (!imported) return std::move(imported.error());
  if (!committed) return HttpErrorJson::from(std::move(committed.error()));
  return http::Response::empty(200);
}

}  // namespace

Result<void, HttpErrorJson> import_buckets(const ServerState& state, models::BucketsExport bundle) {
  for (auto& [key, bucket] : bundle.buckets) {
    if (auto r = import_bucket(state, std::move(bucket)); !r) return r;
  }
  return {};
}

http::Outcome bucket_import_json(http::Context& ctx) {
  auto bundle = ApiJson<models::BucketsExport>::from(ctx);
  if (!bundle) return std::move(bundle.error());
  return finish_import(ctx.state<ServerState>(), std::move(*bundle));
}

http::Outcome bucket_import_form(http::Context& ctx) {
  http::Request& request = ctx.request();
  // A large `buckets` part goes to a temporary file and is parsed from there.
  auto field =
      http::read_form_field(request.body(), request.header("Content-Type").value_or(""), "buckets");
  if (!field) {
    if (field.error().status == 500) {
      log::error(kImportTarget, "{}", field.error().message);
      return HttpErrorJson(500, std::move(field.error().message));
    }
    request.error_slot().put(std::move(field.error().message));
    return http::Outcome::failure(field.error().status);
  }
  auto bundle = ApiJson<models::BucketsExport>::from_body(*field, request);
  if (!bundle) return std::move(bundle.error());
  return finish_import(ctx.state<ServerState>(), std::move(*bundle));
}

}  // namespace qx::server::endpoints
