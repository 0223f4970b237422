#include "transform/period.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "transform/sort.h"

namespace qx::transform {

using models::Event;
using models::Instant;
using models::Json;

namespace {

using Piece = std::pair<Instant, Instant>;

// The pieces of one event [start, end) cut by the filters from `first` on (filters sorted by
// start, `ends` their end times). After a piece that ends at a filter's end, the rest of the
// event is compared with the next filter from that end on, so overlapping filters never emit
// the same part twice.
void cut_event(Instant start, Instant end, const std::vector<Event>& filters,
               const std::vector<Instant>& ends, size_t first, std::vector<Piece>& pieces) {
  std::optional<Instant> cursor;
  for (size_t j = first; j < filters.size(); ++j) {
    const Instant s = cursor ? std::max(start, *cursor) : start;
    const Instant e = end;
    const Instant fs = filters[j].timestamp;
    const Instant fe = ends[j];
    std::optional<Piece> piece;
    if (s <= fs) {
      if (fe <= e) {
        piece.emplace(fs, fe);
      } else if (fs < e) {
        piece.emplace(fs, e);
      }
    }
    if (!piece && s < fe && fe <= e) piece.emplace(s, fe);
    if (!piece && fs <= s && e <= fe) piece.emplace(s, e);
    if (piece) {
      pieces.push_back(*piece);
      if (e <= fe) return;
      cursor = piece->second;
    } else if (e <= fs) {
      return;
    }
  }
}

}  // namespace

std::vector<Event> filter_period_intersect(std::vector<Event> events, std::vector<Event> filters) {
  if (events.empty() || filters.empty()) return {};
  events = sort_by_timestamp(std::move(events));
  filters = sort_by_timestamp(std::move(filters));

  // reach[j]: the latest instant (start or end) of filters 0..j. Filters before the first one
  // whose reach is at or after an event's start cannot yield a piece of it, and since events
  // come in start order that first filter only moves forward. Each event is swept from there,
  // so events that overlap each other are all cut by every filter they meet.
  std::vector<Instant> ends(filters.size());
  std::vector<Instant> reach(filters.size());
  for (size_t j = 0; j < filters.size(); ++j) {
    ends[j] = filters[j].endtime();
    const Instant latest = std::max(filters[j].timestamp, ends[j]);
    reach[j] = j == 0 ? latest : std::max(reach[j - 1], latest);
  }

  // The pieces overwrite the events already read, events[0, written), as long as they do not
  // outnumber them (an event mostly yields one piece or none); once they would, they move to
  // a list of their own.
  size_t written = 0;
  bool spilled = false;
  std::vector<Event> spill;
  std::vector<Piece> pieces;
  size_t first = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    while (first < filters.size() && reach[first] < events[i].timestamp) ++first;
    pieces.clear();
    cut_event(events[i].timestamp, events[i].endtime(), filters, ends, first, pieces);
    if (pieces.empty()) continue;
    if (!spilled && written + pieces.size() > i + 1) {
      spill.reserve(written + pieces.size() + (events.size() - i));
      std::move(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(written),
                std::back_inserter(spill));
      spilled = true;
    }
    // Every piece carries the event's data: copies for all but the last, which takes it.
    const std::optional<int64_t> id = events[i].id;
    Json data = std::move(events[i].data);
    for (size_t k = 0; k < pieces.size(); ++k) {
      Event piece{id, pieces[k].first, pieces[k].second - pieces[k].first,
                  k + 1 < pieces.size() ? Json(data) : std::move(data)};
      if (spilled) {
        spill.push_back(std::move(piece));
      } else {
        events[written++] = std::move(piece);
      }
    }
  }
  if (spilled) return spill;
  events.erase(events.begin() + static_cast<std::ptrdiff_t>(written), events.end());
  return events;
}

std::vector<Event> period_union(const std::vector<Event>& list1, const std::vector<Event>& list2) {
  // Only the periods and ids matter: the copies leave the data behind.
  std::vector<Event> all;
  all.reserve(list1.size() + list2.size());
  for (const auto* list : {&list1, &list2}) {
    for (const Event& event : *list) {
      all.push_back(Event{event.id, event.timestamp, event.duration, Json()});
    }
  }
  all = sort_by_timestamp(std::move(all));

  std::vector<Event> result;
  if (all.empty()) return result;
  result.push_back(std::move(all.front()));
  Instant last_end = result.back().endtime();
  for (size_t k = 1; k < all.size(); ++k) {
    Event& last = result.back();
    Event& event = all[k];
    const Instant end = event.endtime();
    // Touching periods unite: each one's end is at or after the other's start.
    if (last_end >= event.timestamp && end >= last.timestamp) {
      last_end = std::max(last_end, end);
      last.duration = last_end - std::min(last.timestamp, event.timestamp);
    } else {
      result.push_back(std::move(event));
      last_end = end;
    }
  }
  for (Event& event : result) event.data = Json::object();
  return result;
}

}  // namespace qx::transform
