/*
 * Groups events by the values under the given keys in a single pass, folding each later member's
 * duration into the group's first event. The map holds positions rather than pointers, because
 * growing the result may relocate its events.
 */
#include "transform/merge_by_keys.h"

#include <unordered_map>

#include "models/json/writer.h"

namespace qx::transform {

std::vector<models::Event> merge_events_by_keys(std::vector<models::Event> events,
                                                const std::vector<std::string>& keys) {
  std::vector<models::Event> result;
  if (keys.empty()) return result;
  // Composite key (the compact JSON of the array of the values, which no two different value
  // lists share) → position in result.
  std::unordered_map<std::string, size_t> groups;
  std::string composite;
  for (models::Event& event : events) {
    if (!event.data.is_object()) continue;
    composite.assign(1, '[');
    bool complete = true;
    for (size_t k = 0; k < keys.size(); ++k) {
      auto it = event.data.find(keys[k]);
      if (it == event.data.end()) {
        complete = false;
        break;
      }
      // With keys a and b, the values 1 and "x" build the text [1,"x"].
      if (k > 0) composite.push_back(',');
      models::json::write_value(composite, *it);
    }
    if (!complete) continue;
    composite.push_back(']');
    if (auto found = groups.find(composite); found != groups.end()) {
      result[found->second].duration += event.duration;  // saturating
      continue;
    }
    // The position is read before the append, so it is the new event's index; the key is copied,
    // leaving the buffer for reuse.
    groups.emplace(composite, result.size());
    models::Event& merged = result.emplace_back(std::move(event));
    merged.id.reset();
  }
  return result;
}

}  // namespace qx::transform
