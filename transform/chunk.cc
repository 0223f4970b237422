#include "transform/chunk.h"

namespace qx::transform {

std::vector<models::Event> chunk_events_by_key(std::vector<models::Event> events,
                                               std::string_view key) {
  std::vector<models::Event> result;
  for (models::Event& event : events) {
    if (!event.data.is_object()) continue;
    auto it = event.data.find(key);
    if (it == event.data.end()) continue;
    // Every event in the result holds the key: the last one's value is the current run's.
    if (!result.empty() && models::json_equal(*result.back().data.find(key), *it)) {
      result.back().duration += event.duration;  // saturating
      continue;
    }
    result.push_back(std::move(event));
  }
  return result;
}

}  // namespace qx::transform
