// The events around the point where a copy resumes (the start of the destination's newest
// event). Ranged reads cut events to their range, so each side is read over the seven days up
// to the point and from the point on, and an event that reaches across the point is put
// together from the two answers by its id. The plan then compares the two sides' events there
// by identity (start, duration and data, as events compare): what the destination holds is not
// written again, and a source event that replaces a destination one (other data over the same
// span, or another end from the same start with the same data) is written and the old one
// removed. Every event a plan writes is whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "models/event.h"
#include "models/instant.h"
#include "sync/engine/access_method.h"

namespace qx::sync::engine {

// One event whole, by its id, from the side being read.
using FetchWhole = std::function<TextResult<models::Event>(int64_t)>;

// The side's events that begin after `window_start` and at or before `point`, and those that
// reach the point whatever their start, whole and each once. `window` is the side's answer for
// [window_start, point]; `reaching` its events whose answer from `point` on began at or before
// the point (the ones begun before it come back with the point as their start unless already
// fetched whole). A reaching event that began before the window, or that the window did not
// answer, is fetched whole.
TextResult<std::vector<models::Event>> events_around(std::vector<models::Event> window,
                                                     std::vector<models::Event> reaching,
                                                     models::Instant window_start,
                                                     models::Instant point,
                                                     const FetchWhole& fetch);

struct BoundaryPlan {
  std::vector<models::Event> write;      // ascending start, then end; without ids
  std::vector<int64_t> remove;           // destination events replaced by a written one
  int64_t present = 0;                   // source events ending at or after `resume` held there
  std::set<models::Instant> reconciled;  // starts where an event was replaced
};

// Compares the source's and the destination's events around `point` (as events_around gives
// them). A source event is written when the destination lacks it and it ends at or after the
// point, or when it replaces a destination event; one held only as a copy cut at its start by
// an earlier version (same end and data, later start) counts as held. Events of either side
// that neither rule reaches are left alone: the copy adds no history that ended before the
// point.
BoundaryPlan plan_boundary(const std::vector<models::Event>& source,
                           const std::vector<models::Event>& dest, models::Instant point,
                           models::Instant resume);

// Whether `first`, the first event a copy writes, may go by heartbeat with pulse time 0 to a
// destination whose newest event is `newest` and whose events around the point are `dest`.
// The store merges such a heartbeat into its newest event when their data are equal and
// `first` begins within it, and else inserts it and takes it as its newest from then on. So
// it goes by heartbeat when it begins after the newest and does not merge, or when the merge
// is the replacement of the newest (its id is in `remove`) by one from the same start that ends
// no earlier and no other destination event begins there; then the id leaves `remove`.
bool heartbeat_first(const std::optional<models::Event>& newest, const models::Event& first,
                     const std::vector<models::Event>& dest, std::vector<int64_t>& remove);

}  // namespace qx::sync::engine
