// Operations on the time periods of two event lists: intersection with filter periods, union of
// periods, and union without overlap. Pure functions; any thread may call them. Arithmetic at
// the ends of the instant range saturates (models::Instant, models::Span).
#pragma once

#include <vector>

#include "models/event.h"

namespace qx::transform {

// The parts of `events` that lie inside the periods of `filters`, in event timestamp order and,
// within one event, in filter order. Each piece keeps the event's id and a copy of its data.
// Where filter periods overlap each other, no part of an event is produced twice.
std::vector<models::Event> filter_period_intersect(std::vector<models::Event> events,
                                                   std::vector<models::Event> filters);

// One event per united period of both lists (touching periods unite), in time order, with empty
// data and the id of the earliest event of its group.
std::vector<models::Event> period_union(const std::vector<models::Event>& list1,
                                        const std::vector<models::Event>& list2);

// Both lists merged in time order; where they overlap only `list1`'s events remain and `list2`'s
// events are cut around them (the pieces have no id).
std::vector<models::Event> union_no_overlap(std::vector<models::Event> list1,
                                            std::vector<models::Event> list2);

}  // namespace qx::transform
