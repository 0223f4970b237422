#include "server/endpoints/import.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "datastore/refusals.h"
#include "datastore/request.h"
#include "models/json/writer.h"
#include "platform/channel.h"
#include "platform/free_memory.h"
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

// Events handed to the store in batches of this many while a new bucket is created.
constexpr size_t kEventBatch = 4096;

bool duration_less(models::Span a, models::Span b) {
  return a.secs() != b.secs() ? a.secs() < b.secs() : a.subsec_nanos() < b.subsec_nanos();
}

// Where the parsed events of one bucket begin in the bundle's text, in order, the first of
// them that the store cannot hold, and the stretch of time they cover.
struct EventsInText {
  std::vector<size_t> offsets;
  std::optional<size_t> unstorable;
  std::optional<models::Instant> start, end;
};

// Gathers EventsInText per bucket key while the bundle is read without keeping its events.
class EventOffsets final : public models::BundleEvents {
 public:
  void bucket(std::string_view key) override {
    current_ = &buckets_[std::string(key)];
    *current_ = EventsInText{};
  }
  void element(models::ParseOutcome&& outcome, size_t offset) override {
    const auto* parsed = std::get_if<models::ParseOutcome::Parsed>(&outcome.value);
    if (parsed == nullptr || current_ == nullptr) return;  // dropped when events are taken out
    const Event& e = parsed->event;
    if (!current_->unstorable && !datastore::stored_range(e)) current_->unstorable = offset;
    current_->offsets.push_back(offset);
    current_->start = std::min(current_->start.value_or(e.timestamp), e.timestamp);
    current_->end = std::max(current_->end.value_or(e.endtime()), e.endtime());
  }
  EventsInText& of(const std::string& key) { return buckets_[key]; }

 private:
  std::map<std::string, EventsInText> buckets_;
  EventsInText* current_ = nullptr;
};

// The parsed event whose text begins at `offset`, read again.
Result<Event, std::string> event_at(std::string_view text, size_t offset) {
  auto outcome = models::BucketsExport::read_event_at(text, offset);
  if (!outcome) return Err(outcome.error().message);
  auto* parsed = std::get_if<models::ParseOutcome::Parsed>(&outcome->value);
  if (parsed == nullptr) return Err(std::string("the bundle's event no longer reads as one"));
  return std::move(parsed->event);
}

Result<std::vector<Event>, std::string> events_at(std::string_view text,
                                                  std::span<const size_t> offsets) {
  std::vector<Event> out;
  out.reserve(offsets.size());
  for (size_t offset : offsets) {
    auto event = event_at(text, offset);
    if (!event) return Err(std::move(event.error()));
    out.push_back(std::move(*event));
  }
  return out;
}

// A new bucket's events read from the bundle's text on a thread of its own, a couple of batches
// ahead of the store, which stores the batches before meanwhile. Dropping it stops the reading.
class EventsReadAhead {
 public:
  EventsReadAhead(std::string_view text, const std::vector<size_t>& offsets)
      : reader_([this, text, &offsets] { read(text, offsets); }) {}
  EventsReadAhead(const EventsReadAhead&) = delete;
  EventsReadAhead& operator=(const EventsReadAhead&) = delete;
  ~EventsReadAhead() { batches_.close(); }

  // The next batch, without ids; empty after the last.
  Result<std::vector<Event>, std::string> next() {
    auto batch = batches_.receive();
    if (!batch) return Err(std::string("the reading of the events stopped"));
    return std::move(*batch);
  }

 private:
  void read(std::string_view text, const std::vector<size_t>& offsets) {
    for (size_t first = 0; first < offsets.size(); first += kEventBatch) {
      const size_t count = std::min(kEventBatch, offsets.size() - first);
      auto batch = events_at(text, std::span(offsets).subspan(first, count));
      if (batch) {
        for (Event& e : *batch) e.id.reset();
      }
      const bool failed = !batch;
      if (!batches_.send(std::move(batch)) || failed) return;
    }
    (void)batches_.send(std::vector<Event>{});  // ignored: a closed channel has no reader left
  }

  Channel<Result<std::vector<Event>, std::string>> batches_{2};
  std::jthread reader_;  // last: joined (after the channel closed) before the channel goes
};

// The incoming events that the bucket does not hold yet, in incoming order. They are read from
// the text and previewed batch by batch, so that only the kept ones are held.
Result<std::vector<Event>, HttpErrorJson> events_to_merge(const ServerState& state,
                                                          const std::string& bucket_id,
                                                          std::string_view text,
                                                          const EventsInText& events) {
  auto stored =
      state.datastore.call(req::GetEvents{bucket_id, *events.start, *events.end, std::nullopt});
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
  std::vector<Event> kept;
  for (size_t first = 0; first < events.offsets.size(); first += kEventBatch) {
    const size_t count = std::min(kEventBatch, events.offsets.size() - first);
    auto read = events_at(text, std::span(events.offsets).subspan(first, count));
    if (!read) {
      std::string message = fmt::format("Failed to import bucket: {}",
                                        datastore::DatastoreError::internal(read.error()).debug());
      log::warn(kImportTarget, "{}", message);
      return Err(HttpErrorJson(500, std::move(message)));
    }
    std::vector<Event>& batch = *read;
    auto preview = state.datastore.call(req::PreviewPrivacyFilters{bucket_id, batch});
    if (!preview) {
      return Err(HttpErrorJson(500, fmt::format("Failed to preview privacy filter for '{}': {}",
                                                bucket_id, preview.error().debug())));
    }
    for (size_t i = 0; i < batch.size() && i < preview->size(); ++i) {
      const std::optional<Event>& b = (*preview)[i];
      if (!b) continue;  // the filters would drop it
      Event& a = batch[i];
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
  }
  return kept;
}

// A bucket of the bundle whose events are at `events` in `text`.
Result<void, HttpErrorJson> import_bucket(const ServerState& state, models::Bucket bucket,
                                          std::string_view text, const EventsInText& events) {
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
    // A new bucket takes the events as they came, without their ids, read from the text batch
    // by batch while the store writes them, so that they are never all held at once. Should
    // the bucket be created by another call in between, the import fails and a retry merges.
    req::CreateBucket create{std::move(bucket)};
    std::optional<EventsReadAhead> ahead;
    if (!events.offsets.empty()) {
      ahead.emplace(text, events.offsets);
      create.more_events = [&ahead] { return ahead->next(); };
    }
    auto created = state.datastore.call(std::move(create));
    if (!created) return Err(failed(created.error()));
    return {};
  }
  log::info(kImportTarget, "Bucket '{}' already exists, merging events", id);
  if (!bucket.events || events.offsets.empty()) return {};
  auto kept = events_to_merge(state, id, text, events);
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

// Imports every bucket of the bundle in turn, its events read from `text` where `offsets`
// found them.
Result<void, HttpErrorJson> import_buckets(const ServerState& state, std::string_view text,
                                           models::BucketsExport bundle, EventOffsets& offsets) {
  for (auto& [key, bucket] : bundle.buckets) {
    if (auto r = import_bucket(state, std::move(bucket), text, offsets.of(key)); !r) return r;
  }
  return {};
}

// Reads the bundle in `text` without holding its events (they are read again from the text as
// the store takes them) and imports it.
http::Outcome import_text(const ServerState& state, std::string_view text, http::Request& request) {
  EventOffsets offsets;
  auto bundle = models::BucketsExport::deserialize(text, offsets);
  if (!bundle) return json_body_failure(bundle.error(), request);
  // An event the store cannot hold refuses the whole bundle before any bucket is touched.
  for (const auto& [key, bucket] : bundle->buckets) {
    const EventsInText& events = offsets.of(key);
    if (!events.unstorable) continue;
    auto event = event_at(text, *events.unstorable);
    if (!event) return HttpErrorJson(500, std::move(event.error()));
    if (auto refusal = refuse_unstorable(*event, kImportTarget)) return std::move(*refusal);
  }
  auto imported = import_buckets(state, text, std::move(*bundle), offsets);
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

// The body (or form field) as text, mapped from its temporary file when large, while the
// import reads it. A large import leaves the allocator holding much that it freed; that goes
// back to the system before the answer, at the cost of a few milliseconds (7 to 30 for a
// million events).
http::Outcome import_body(http::Context& ctx, const http::Body& body) {
  auto bytes = body_bytes(body);
  if (!bytes) return std::move(bytes.error());
  http::Outcome outcome = import_text(ctx.state<ServerState>(), bytes->view(), ctx.request());
  if (body.in_file()) platform::return_free_memory();
  return outcome;
}

}  // namespace

http::Outcome bucket_import_json(http::Context& ctx) {
  return import_body(ctx, ctx.request().body());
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
  return import_body(ctx, *field);
}

}  // namespace qx::server::endpoints
