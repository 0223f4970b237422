// The requests a store worker serves, one at a time on its thread.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "datastore/buckets.h"
#include "datastore/detail/store_worker.h"
#include "datastore/events.h"
#include "datastore/export.h"
#include "datastore/heartbeat_merge.h"
#include "datastore/key_value.h"
#include "datastore/last_event_cache.h"
#include "datastore/legacy_import.h"
#include "datastore/privacy_filter.h"
#include "datastore/quick_check.h"
#include "datastore/read_only_uri.h"
#include "datastore/schema.h"
#include "datastore/sqlite/connection.h"
#include "platform/log.h"

namespace qx::datastore::detail {
namespace {

constexpr std::string_view kTarget = kWorkerTarget;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

void StoreWorker::check_bucket_signature() {
  auto sig = bucket_signature(c());
  if (sig && *sig == instance_.signature) return;
  if (auto r = get_stored_buckets(instance_, c()); !r) {
    log::warn(kTarget, "Reader failed to reload bucket list: {}", r.error().debug());
  }
}

StoreResult<void> StoreWorker::apply_stopwatch_rule(std::string_view bucket_id) {
  const models::Bucket* b = find_bucket(instance_, bucket_id);
  if (b == nullptr) return Err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  if (b->_type == kStopwatchBucketType) commit_pending_ = true;
  return {};
}

StoreResult<Response> StoreWorker::serve(Request& request) {
  using R = StoreResult<Response>;
  if (is_reader_ && (std::holds_alternative<request::GetBucket>(request) ||
                     std::holds_alternative<request::GetBuckets>(request) ||
                     std::holds_alternative<request::GetEvent>(request) ||
                     std::holds_alternative<request::GetEvents>(request) ||
                     std::holds_alternative<request::GetEventCount>(request))) {
    check_bucket_signature();
  }
  auto fail = [](DatastoreError e) -> R { return Err(std::move(e)); };
  return std::visit(
      Overloaded{
          [&](request::ExportBucketsJson& r) -> R {
            return datastore::serve_export(instance_, c(), std::move(r));
          },
          [&](request::ExportEventsCsv& r) -> R {
            return datastore::serve_export(instance_, c(), std::move(r));
          },
          [&](request::CreateBucket& r) -> R {
            models::Bucket bucket = std::move(r.bucket);
            if (bucket.events) {
              std::vector<models::Event> events = std::move(*bucket.events).into_events();
              apply_privacy_filters_to_list(privacy_rules_, bucket.id, events);
              bucket.events.reset();
              if (!events.empty()) {
                models::TryVec kept;
                kept.inner.reserve(events.size());
                for (models::Event& e : events) {
                  kept.inner.push_back(
                      models::ParseOutcome{models::ParseOutcome::Parsed{std::move(e)}});
                }
                bucket.events = std::move(kept);
              }
            }
            if (auto res = create_bucket(instance_, c(), std::move(bucket)); !res) {
              return fail(std::move(res.error()));
            }
            commit_pending_ = true;
            return response::Empty{};
          },
          [&](request::DeleteBucket& r) -> R {
            last_events_.remove(r.bucket_id);
            if (auto res = delete_bucket(instance_, c(), r.bucket_id); !res) {
              return fail(std::move(res.error()));
            }
            commit_pending_ = true;
            return response::Empty{};
          },
          [&](request::GetBucket& r) -> R {
            auto b = get_bucket(instance_, r.bucket_id);
            if (!b) return fail(std::move(b.error()));
            return response::Bucket{std::move(*b)};
          },
          [&](request::GetBuckets&) -> R { return response::BucketMap{all_buckets(instance_)}; },
          [&](request::InsertEvents& r) -> R {
            apply_privacy_filters_to_list(privacy_rules_, r.bucket_id, r.events);
            if (r.events.empty()) return response::EventList{};
            auto stored = insert_events(instance_, c(), r.bucket_id, std::move(r.events));
            if (!stored) return fail(std::move(stored.error()));
            uncommitted_events_ += stored->size();
            last_events_.mark_unknown(r.bucket_id);
            if (auto sw = apply_stopwatch_rule(r.bucket_id); !sw)
              return fail(std::move(sw.error()));
            return response::EventList{std::move(*stored)};
          },
          [&](request::PreviewPrivacyFilters& r) -> R {
            return response::FilteredEvents{
                preview_privacy_filters_on_list(privacy_rules_, r.bucket_id, std::move(r.events))};
          },
          [&](request::Heartbeat& r) -> R {
            // The heartbeat as received is needed only when a rule might drop it.
            std::optional<models::Event> kept =
                privacy_rules_.empty()
                    ? std::optional<models::Event>(std::move(r.event))
                    : apply_privacy_filters(privacy_rules_, r.bucket_id, r.event);
            if (!kept) {
              if (const models::Event* last = last_events_.known(r.bucket_id)) {
                return response::Event{*last};
              }
              return response::Event{std::move(r.event)};
            }
            auto merged = merge_heartbeat(instance_, c(), r.bucket_id, std::move(*kept),
                                          r.pulsetime, last_events_);
            if (!merged) return fail(std::move(merged.error()));
            uncommitted_events_ += 1;
            if (auto sw = apply_stopwatch_rule(r.bucket_id); !sw)
              return fail(std::move(sw.error()));
            return response::Event{std::move(*merged)};
          },
          [&](request::GetEvent& r) -> R {
            auto e = get_event(instance_, c(), r.bucket_id, r.event_id);
            if (!e) return fail(std::move(e.error()));
            return response::Event{std::move(*e)};
          },
          [&](request::GetEvents& r) -> R {
            EventReadMode mode = r.raw ? EventReadMode::kUnclipped
                                 : settings_.mode == OpenMode::kReadOnly
                                     ? EventReadMode::kClippedNoShortList
                                     : EventReadMode::kClipped;
            auto events = get_events(instance_, c(), r.bucket_id, r.start, r.end, r.limit, mode);
            if (!events) return fail(std::move(events.error()));
            return response::EventList{std::move(*events)};
          },
          [&](request::GetEventCount& r) -> R {
            auto n = get_event_count(instance_, c(), r.bucket_id, r.start, r.end);
            if (!n) return fail(std::move(n.error()));
            return response::Count{*n};
          },
          [&](request::DeleteEventsById& r) -> R {
            last_events_.remove(r.bucket_id);
            if (auto res = delete_events_by_id(instance_, c(), r.bucket_id, r.event_ids); !res) {
              return fail(std::move(res.error()));
            }
            if (auto sw = apply_stopwatch_rule(r.bucket_id); !sw)
              return fail(std::move(sw.error()));
            return response::Empty{};
          },
          [&](request::ForceCommit&) -> R {
            commit_pending_ = true;
            return response::Empty{};
          },
          [&](request::GetKeyValues& r) -> R {
            auto kv = get_key_values(c(), r.pattern);
            if (!kv) return fail(std::move(kv.error()));
            return response::KeyValues{std::move(*kv)};
          },
          [&](request::GetKeyValue& r) -> R {
            auto v = get_value(c(), r.key);
            if (!v) return fail(std::move(v.error()));
            return response::KeyValue{std::move(*v)};
          },
          [&](request::SetKeyValue& r) -> R {
            if (auto res = insert_value(c(), r.key, r.value); !res) {
              return fail(std::move(res.error()));
            }
            if (r.key == kPrivacyFiltersKey) load_privacy_filters(c(), privacy_rules_);
            return response::Empty{};
          },
          [&](request::DeleteKeyValue& r) -> R {
            if (auto res = delete_value(c(), r.key); !res) return fail(std::move(res.error()));
            if (r.key == kPrivacyFiltersKey) load_privacy_filters(c(), privacy_rules_);
            return response::Empty{};
          },
          [&](request::ReloadPrivacyFilters&) -> R {
            load_privacy_filters(c(), privacy_rules_);
            return response::Empty{};
          },
          [&](request::Close&) -> R {
            quit_ = true;
            return response::Empty{};
          },
      },
      request);
}

}  // namespace qx::datastore::detail
