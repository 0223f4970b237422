// A stable sort of events that costs one linear pass when the list is already in order or in
// exactly the reverse order (the store returns events newest first), and std::stable_sort
// otherwise.
#pragma once

#include <algorithm>
#include <vector>

#include "models/event.h"

namespace qx::transform::detail {

template <class Less>
void stable_sort_events(std::vector<models::Event>& events, Less less) {
  const auto begin = events.begin();
  const auto end = events.end();
  if (std::is_sorted(begin, end, less)) return;
  const bool non_increasing =
      std::adjacent_find(begin, end, [&](const models::Event& a, const models::Event& b) {
        return less(a, b);
      }) == end;
  if (!non_increasing) {
    std::stable_sort(begin, end, less);
    return;
  }
  // Reversed, the list is in order but each run of equal keys is backwards: turn those back.
  std::reverse(begin, end);
  for (auto run = begin; run != end;) {
    auto run_end = std::next(run);
    while (run_end != end && !less(*run, *run_end)) ++run_end;
    std::reverse(run, run_end);
    run = run_end;
  }
}

}  // namespace qx::transform::detail
