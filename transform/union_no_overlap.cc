#include <algorithm>

#include "transform/period.h"
#include "transform/sort.h"

namespace qx::transform {
namespace {

using models::Event;
using models::Instant;

// A piece of a second-list event cut by a first-list event, waiting to be compared again.
// `seq` is the position of its origin in the sorted second list, so that pieces and unread
// events are taken in (timestamp, position) order.
struct Pending {
  Event event;
  size_t seq;
};

// std::push_heap builds a max-heap: "greater" puts the earliest piece at the front.
bool later(const Pending& a, const Pending& b) {
  if (a.event.timestamp != b.event.timestamp) return a.event.timestamp > b.event.timestamp;
  return a.seq > b.seq;
}

}  // namespace

std::vector<Event> union_no_overlap(std::vector<Event> list1, std::vector<Event> list2) {
  list1 = sort_by_timestamp(std::move(list1));
  list2 = sort_by_timestamp(std::move(list2));
  std::vector<Event> result;
  result.reserve(list1.size() + list2.size());

  // The current second-list event is the earliest of the pieces cut so far and the next unread
  // event. With a second list whose events do not overlap each other there is at most one
  // piece at a time; with overlapping ones every event is still cut by every first-list event
  // it meets, so no second-list time that a first-list event covers remains.
  std::vector<Pending> pending;
  size_t next2 = 0;
  // A piece always comes from an event read before the next unread one, so on equal
  // timestamps the piece goes first.
  auto pending_first = [&] {
    if (pending.empty()) return false;
    return next2 == list2.size() || pending.front().event.timestamp <= list2[next2].timestamp;
  };
  auto push_piece = [&](Event piece, size_t seq) {
    pending.push_back(Pending{std::move(piece), seq});
    std::push_heap(pending.begin(), pending.end(), later);
  };

  size_t next1 = 0;
  Instant e1_end;  // the end of list1[e1_end_of]
  size_t e1_end_of = list1.size();
  while (next1 < list1.size() && (next2 < list2.size() || !pending.empty())) {
    const bool from_pending = pending_first();
    Event& e2 = from_pending ? pending.front().event : list2[next2];
    const size_t seq = from_pending ? pending.front().seq : next2;
    auto take_e2 = [&]() -> Event {
      if (!from_pending) return std::move(list2[next2++]);
      std::pop_heap(pending.begin(), pending.end(), later);
      Event taken = std::move(pending.back().event);
      pending.pop_back();
      return taken;
    };

    Event& e1 = list1[next1];
    if (e1_end_of != next1) {
      e1_end = e1.endtime();
      e1_end_of = next1;
    }
    const Instant e2_end = e2.endtime();
    if (e2.timestamp < e1.timestamp) {
      if (e1.timestamp < e2_end) {
        // e2 runs into e1: its head stands before e1, its tail is compared again.
        result.push_back(Event{std::nullopt, e2.timestamp, e1.timestamp - e2.timestamp, e2.data});
        Event tail = take_e2();
        tail.id.reset();
        tail.duration = tail.duration - (e1.timestamp - tail.timestamp);
        tail.timestamp = e1.timestamp;
        push_piece(std::move(tail), seq);
      } else {
        result.push_back(take_e2());
      }
    } else if (e2.timestamp >= e1_end) {
      // Touching is not overlap.
      result.push_back(std::move(e1));
      ++next1;
    } else if (e2_end <= e1_end) {
      take_e2();  // inside e1: dropped
    } else {
      Event cut = take_e2();
      cut.id.reset();
      cut.timestamp = e1_end;
      cut.duration = e2_end - e1_end;
      push_piece(std::move(cut), seq);
    }
  }

  for (; next1 < list1.size(); ++next1) result.push_back(std::move(list1[next1]));
  while (next2 < list2.size() || !pending.empty()) {
    if (pending_first()) {
      std::pop_heap(pending.begin(), pending.end(), later);
      result.push_back(std::move(pending.back().event));
      pending.pop_back();
    } else {
      result.push_back(std::move(list2[next2++]));
    }
  }
  return result;
}

}  // namespace qx::transform
