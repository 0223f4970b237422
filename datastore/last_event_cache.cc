/*
 * Holds one of three states per bucket id: no entry, an entry with an event, or an entry marked
 * unknown. known returns null for both the first and the last, and take removes whatever entry it
 * finds.
 */
#include "datastore/internal/last_event_cache.h"

#include <string>
#include <utility>

namespace qx::datastore {

const models::Event* LastEventCache::known(std::string_view bucket_id) const {
  auto it = entries_.find(bucket_id);
  if (it == entries_.end() || !it->second) return nullptr;
  // Points into the cached entry, so take, remove or mark_unknown for the same bucket ends its
  // validity.
  return &*it->second;
}

std::optional<models::Event> LastEventCache::take(std::string_view bucket_id) {
  auto it = entries_.find(bucket_id);
  if (it == entries_.end()) return std::nullopt;
  std::optional<models::Event> e = std::move(it->second);
  entries_.erase(it);
  return e;
}

void LastEventCache::set_known(std::string_view bucket_id, models::Event event) {
  auto it = entries_.find(bucket_id);
  if (it != entries_.end()) {
    it->second = std::move(event);
  } else {
    entries_.emplace(std::string(bucket_id), std::move(event));
  }
}

void LastEventCache::mark_unknown(std::string_view bucket_id) {
  auto it = entries_.find(bucket_id);
  if (it != entries_.end()) {
    it->second.reset();
  } else {
    entries_.emplace(std::string(bucket_id), std::nullopt);
  }
}

void LastEventCache::remove(std::string_view bucket_id) {
  auto it = entries_.find(bucket_id);
  if (it != entries_.end()) entries_.erase(it);
}

}  // namespace qx::datastore
