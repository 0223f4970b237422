#include "transform/merge_subwatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <numeric>
#include <optional>

#include "models/json/messages.h"
#include "transform/sort.h"

namespace qx::transform {
namespace {

using models::Event;
using models::Instant;
using models::Json;

// A sub event with a positive duration, by its position in the sorted sub list.
struct SubSpan {
  Instant start;
  Instant end;
  size_t index;
};

// Which covering sub event wins a piece: the latest start, then the latest end, then the
// earliest in the sorted sub list.
bool ranks_below(const SubSpan& a, const SubSpan& b) {
  if (a.start != b.start) return a.start < b.start;
  if (a.end != b.end) return a.end < b.end;
  return a.index > b.index;
}

void apply_fields(Json& data, const Json& sub_data, const std::vector<std::string>& fields,
                  bool sub_wins) {
  for (const std::string& field : fields) {
    auto it = sub_data.find(field);
    if (it == sub_data.end()) continue;
    if (sub_wins || !data.contains(field)) data[field] = *it;
  }
}

// Cuts `base` at the clipped starts and ends of the sub events in `overlapping` (ordered by
// clipped start) and appends the pieces, with equal neighbours joined, to `out`.
void cut_base(const Event& base, Instant base_end, const std::vector<SubSpan>& overlapping,
              const std::vector<Event>& subs, const std::vector<std::string>& fields, bool sub_wins,
              std::vector<Event>& out) {
  auto clip_start = [&](const SubSpan& s) { return std::max(base.timestamp, s.start); };
  auto clip_end = [&](const SubSpan& s) { return std::min(base_end, s.end); };
  std::vector<Instant> cuts;
  cuts.reserve(2 * overlapping.size() + 2);
  cuts.push_back(base.timestamp);
  cuts.push_back(base_end);
  for (const SubSpan& s : overlapping) {
    cuts.push_back(clip_start(s));
    cuts.push_back(clip_end(s));
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  // Sweep the pieces with the sub events that have started, best ranked on top; one whose
  // clipped end is at or before the piece's start is removed when it reaches the top.
  std::vector<SubSpan> covering;
  size_t next = 0;
  const size_t first_piece = out.size();
  std::optional<size_t> previous_choice;
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    const Instant a = cuts[k];
    const Instant b = cuts[k + 1];
    while (next < overlapping.size() && clip_start(overlapping[next]) <= a) {
      covering.push_back(overlapping[next++]);
      std::push_heap(covering.begin(), covering.end(), ranks_below);
    }
    while (!covering.empty() && clip_end(covering.front()) <= a) {
      std::pop_heap(covering.begin(), covering.end(), ranks_below);
      covering.pop_back();
    }
    std::optional<size_t> choice;
    if (!covering.empty()) choice = covering.front().index;

    if (out.size() > first_piece && choice == previous_choice) {
      out.back().duration += b - a;
      continue;
    }
    Json data = base.data;
    if (choice) apply_fields(data, subs[*choice].data, fields, sub_wins);
    previous_choice = choice;
    if (out.size() > first_piece && models::json_equal(out.back().data, data)) {
      out.back().duration += b - a;
      continue;
    }
    out.push_back(Event{base.id, a, b - a, std::move(data)});
  }
}

}  // namespace

Result<std::vector<Event>, TransformError> merge_subwatcher_fields(
    std::vector<Event> base, std::vector<Event> subs, const std::vector<std::string>& fields,
    std::string_view conflict) {
  bool sub_wins;
  if (conflict == "base_wins") {
    sub_wins = false;
  } else if (conflict == "sub_wins") {
    sub_wins = true;
  } else {
    return Err(TransformError{TransformError::Kind::kInvalidArgument,
                              fmt::format("conflict must be 'base_wins' or 'sub_wins', got {}",
                                          models::json::debug_quote(conflict))});
  }
  if (fields.empty() || subs.empty()) return base;

  subs = sort_by_timestamp(std::move(subs));
  // A sub event without a positive duration overlaps nothing.
  std::vector<SubSpan> spans;
  spans.reserve(subs.size());
  for (size_t k = 0; k < subs.size(); ++k) {
    const Instant end = subs[k].endtime();
    if (subs[k].timestamp < end) spans.push_back(SubSpan{subs[k].timestamp, end, k});
  }

  std::vector<size_t> order(base.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return base[a].timestamp < base[b].timestamp; });

  // Sweep the base events in time order. `active` holds the sub events that started at or
  // before the current base start and end after it, as a min-heap by end.
  auto ends_later = [](const SubSpan& a, const SubSpan& b) { return a.end > b.end; };
  std::vector<SubSpan> active;
  size_t next = 0;
  std::vector<Event> pieces;
  std::vector<std::pair<size_t, size_t>> ranges(base.size(), {0, 0});  // empty: unchanged
  std::vector<SubSpan> overlapping;
  for (size_t k : order) {
    const Event& b = base[k];
    const Instant b_start = b.timestamp;
    const Instant b_end = b.endtime();
    for (; next < spans.size() && spans[next].start <= b_start; ++next) {
      if (spans[next].end <= b_start) continue;
      active.push_back(spans[next]);
      std::push_heap(active.begin(), active.end(), ends_later);
    }
    while (!active.empty() && active.front().end <= b_start) {
      std::pop_heap(active.begin(), active.end(), ends_later);
      active.pop_back();
    }
    if (!(b_start < b_end)) continue;

    overlapping.assign(active.begin(), active.end());
    for (size_t q = next; q < spans.size() && spans[q].start < b_end; ++q) {
      overlapping.push_back(spans[q]);
    }
    if (overlapping.empty()) continue;
    const size_t begin = pieces.size();
    cut_base(b, b_end, overlapping, subs, fields, sub_wins, pieces);
    ranges[k] = {begin, pieces.size()};
  }

  std::vector<Event> result;
  result.reserve(pieces.size() + base.size());
  for (size_t k = 0; k < base.size(); ++k) {
    const auto [begin, end] = ranges[k];
    if (begin == end) {
      result.push_back(std::move(base[k]));
    } else {
      std::move(pieces.begin() + begin, pieces.begin() + end, std::back_inserter(result));
    }
  }
  return result;
}

}  // namespace qx::transform
