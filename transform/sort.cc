/*
 * Sorts events by handing a strict comparison to one shared stable sort. Durations use
 * greater-than to come out longest first, which still leaves equal ones in input order.
 */
#include "transform/sort.h"

#include "transform/detail/stable_sort.h"

namespace qx::transform {

std::vector<models::Event> sort_by_timestamp(std::vector<models::Event> events) {
  detail::stable_sort_events(events, [](const models::Event& a, const models::Event& b) {
    return a.timestamp < b.timestamp;
  });
  return events;
}

std::vector<models::Event> sort_by_duration(std::vector<models::Event> events) {
  detail::stable_sort_events(events, [](const models::Event& a, const models::Event& b) {
    return a.duration > b.duration;
  });
  return events;
}

}  // namespace qx::transform
