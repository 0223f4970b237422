#include "sync/engine/boundary.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace qx::sync::engine {

namespace {

using models::Event;
using models::Instant;

int64_t nanos(Instant t) { return t.unix_nanos().value_or(0); }

using SpanKey = std::pair<int64_t, int64_t>;  // start, duration
SpanKey span_of(const Event& e) { return {nanos(e.timestamp), e.duration.total_nanos_saturated()}; }
int64_t start_of(const Event& e) { return nanos(e.timestamp); }
int64_t end_of(const Event& e) { return nanos(e.endtime()); }

// The positions of a side's events, ordered by one key and found by it.
template <class Key>
class Lookup {
 public:
  template <class KeyOf>
  Lookup(const std::vector<Event>& events, KeyOf key_of) {
    entries_.reserve(events.size());
    for (size_t i = 0; i < events.size(); ++i) entries_.emplace_back(key_of(events[i]), i);
    std::sort(entries_.begin(), entries_.end());
  }
  // Whether `pick` accepts one of the positions with the key `k`, tried in order.
  template <class Pick>
  bool any(const Key& k, Pick pick) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), std::pair<Key, size_t>{k, 0});
    for (; it != entries_.end() && it->first == k; ++it) {
      if (pick(it->second)) return true;
    }
    return false;
  }

 private:
  std::vector<std::pair<Key, size_t>> entries_;
};

struct Side {
  const std::vector<Event>& events;
  Lookup<SpanKey> by_span;
  Lookup<int64_t> by_start;

  explicit Side(const std::vector<Event>& all)
      : events(all), by_span(all, span_of), by_start(all, start_of) {}

  bool same_data(size_t i, const Event& e) const {
    return models::json_equal(events[i].data, e.data);
  }
  // This side holds an event equal to `e`.
  bool holds(const Event& e) const {
    return by_span.any(span_of(e), [&](size_t i) { return same_data(i, e); });
  }
  bool has_span(const Event& e) const {
    return by_span.any(span_of(e), [](size_t) { return true; });
  }
  // This side holds an event of the span of `e`, or of its start with its data.
  bool relates(const Event& e) const {
    return has_span(e) || by_start.any(start_of(e), [&](size_t i) { return same_data(i, e); });
  }
};

Event without_id(Event e) {
  e.id.reset();
  return e;
}

}  // namespace

TextResult<std::vector<Event>> events_around(std::vector<Event> window, std::vector<Event> reaching,
                                             Instant window_start, Instant point,
                                             const FetchWhole& fetch) {
  // The window answers an event that reaches the point with its own start (cut at the point),
  // unless it began before the window.
  std::map<int64_t, Instant> starts;
  for (const auto& e : window) {
    if (e.id && e.timestamp > window_start && e.endtime() >= point) starts[*e.id] = e.timestamp;
  }
  std::set<int64_t> reaching_ids;
  std::vector<Event> out;
  for (auto& e : reaching) {
    if (e.id) reaching_ids.insert(*e.id);
    if (e.timestamp == point && e.id) {
      auto it = starts.find(*e.id);
      if (it != starts.end()) {
        Instant end = e.endtime();
        e.timestamp = it->second;
        e.duration = end - it->second;
      } else {
        auto whole = fetch(*e.id);
        if (!whole) return Err(whole.error());
        e = std::move(*whole);
      }
    }
    out.push_back(std::move(e));
  }
  for (auto& e : window) {
    // An event answered at the window start may have begun before it and come back cut; one
    // reaching the point is whole among the reaching ones (answered there again if it grew).
    if (e.timestamp <= window_start || e.endtime() >= point) continue;
    if (e.id && reaching_ids.count(*e.id) > 0) continue;
    out.push_back(std::move(e));
  }
  return out;
}

BoundaryPlan plan_boundary(const std::vector<Event>& source, const std::vector<Event>& dest,
                           Instant point, Instant resume) {
  BoundaryPlan plan;
  const Side src(source), dst(dest);
  enum class Fate { kOpen, kHeld, kLeft, kRemoved };
  std::vector<Fate> fate(dest.size(), Fate::kOpen);

  // Identity first: each destination event stands for one source event.
  std::vector<bool> src_held(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    src_held[i] = dst.by_span.any(span_of(source[i]), [&](size_t j) {
      if (fate[j] != Fate::kOpen || !dst.same_data(j, source[i])) return false;
      fate[j] = Fate::kHeld;
      return true;
    });
    if (src_held[i] && source[i].endtime() >= resume) ++plan.present;
  }

  // A destination event that the source no longer holds but relates to was replaced there.
  // Surplus copies of an event the source holds are left to the dedupe command.
  for (size_t j = 0; j < dest.size(); ++j) {
    if (fate[j] != Fate::kOpen) continue;
    if (src.holds(dest[j])) {
      fate[j] = Fate::kLeft;
    } else if (src.relates(dest[j])) {
      fate[j] = Fate::kRemoved;
      if (dest[j].id) plan.remove.push_back(*dest[j].id);
      plan.reconciled.insert(dest[j].timestamp);
    }
  }

  const Lookup<int64_t> dst_by_end(dest, end_of);
  for (size_t i = 0; i < source.size(); ++i) {
    if (src_held[i]) continue;
    const Event& s = source[i];
    if (dst.relates(s)) {
      // Other data over a span the destination holds is an edit.
      if (!dst.holds(s) && dst.has_span(s)) plan.reconciled.insert(s.timestamp);
      plan.write.push_back(without_id(s));
      continue;
    }
    if (s.endtime() < point) continue;
    // A copy cut at a later start by an earlier version stands for the event.
    const bool cut_copy = dst_by_end.any(end_of(s), [&](size_t j) {
      if (fate[j] != Fate::kOpen || dest[j].timestamp <= s.timestamp || !dst.same_data(j, s)) {
        return false;
      }
      fate[j] = Fate::kHeld;
      return true;
    });
    if (cut_copy) {
      if (s.endtime() >= resume) ++plan.present;
      continue;
    }
    plan.write.push_back(without_id(s));
  }
  std::stable_sort(plan.write.begin(), plan.write.end(), [](const Event& a, const Event& b) {
    if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
    return a.endtime() < b.endtime();
  });
  return plan;
}

bool heartbeat_first(const std::optional<Event>& newest, const Event& first,
                     const std::vector<Event>& dest, std::vector<int64_t>& remove) {
  if (!newest) return true;
  const bool merges = models::json_equal(newest->data, first.data) &&
                      first.timestamp >= newest->timestamp && first.timestamp <= newest->endtime();
  if (!merges) return first.timestamp > newest->timestamp;
  if (!newest->id || first.timestamp != newest->timestamp || first.endtime() < newest->endtime()) {
    return false;
  }
  const bool alone = std::count_if(dest.begin(), dest.end(), [&](const Event& d) {
                       return d.timestamp == newest->timestamp;
                     }) == 1;
  auto it = std::find(remove.begin(), remove.end(), *newest->id);
  if (!alone || it == remove.end()) return false;
  remove.erase(it);
  return true;
}

}  // namespace qx::sync::engine
