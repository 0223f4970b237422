#include "transform/flood.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "platform/log.h"
#include "transform/detail/stable_sort.h"

namespace qx::transform {
namespace {

using models::Event;
using models::Instant;
using models::Span;

constexpr std::string_view kFloodTarget = "qx_transform::flood";

// ISO 8601 text of a span: "-PT0.5S", "PT3S", "P0D".
std::string iso_duration(Span span) {
  std::string out;
  if (span.is_zero()) return "P0D";
  const Span abs = span.is_negative() ? -span : span;
  if (span.is_negative()) out += '-';
  char buf[48];
  std::snprintf(buf, sizeof buf, "PT%" PRId64, abs.secs());
  out += buf;
  if (abs.subsec_nanos() != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09d", static_cast<int>(abs.subsec_nanos()));
    int end = 9;
    while (digits[end - 1] == '0') --end;
    out += '.';
    out.append(digits, end);
  }
  out += 'S';
  return out;
}

enum class Compared : uint8_t { kUnknown, kEqual, kDifferent };

// Half of a span, rounded towards minus infinity to the nanosecond.
Span floor_half(Span span) {
  // An arithmetic shift is a floor division by 2; the odd second joins the nanoseconds.
  const int64_t secs = span.secs();
  const int64_t odd = secs & 1;
  return Span::from_parts(secs >> 1, (odd * Span::kNanosPerSecond + span.subsec_nanos()) / 2);
}

}  // namespace

std::vector<Event> flood(std::vector<Event> events, Span pulsetime) {
  detail::stable_sort_events(events, [](const Event& a, const Event& b) {
    if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
    return a.duration < b.duration;
  });

  // First pass: close each gap between neighbours; both warnings at most once per call.
  // same_as_prev[i] keeps the data comparison of events i - 1 and i for the second pass (data
  // never changes), since comparing data is the costly part of both passes.
  const Span unsafe_overlap = Span::from_millis(-100);
  bool warned_safe = false;
  bool warned_unsafe = false;
  std::vector<Compared> same_as_prev(events.size(), Compared::kUnknown);
  for (size_t i = 1; i < events.size(); ++i) {
    Event& prev = events[i - 1];
    Event& cur = events[i];
    const Instant prev_end = prev.endtime();
    const Span gap = cur.timestamp - prev_end;
    if (gap > pulsetime && !gap.is_negative()) continue;  // kept apart whatever the data
    const bool same_data = models::json_equal(prev.data, cur.data);
    same_as_prev[i] = same_data ? Compared::kEqual : Compared::kDifferent;
    if (gap.is_negative() && same_data) {
      if (!warned_safe) {
        log::warn(kFloodTarget,
                  "Gap was of negative duration ({}s), but could be safely merged. This warning "
                  "will only show once per batch.",
                  iso_duration(gap));
        warned_safe = true;
      }
      const Instant start = std::min(prev.timestamp, cur.timestamp);
      const Instant end = std::max(prev_end, cur.endtime());
      prev.timestamp = start;
      prev.duration = end - start;
      cur.timestamp = end;
      cur.duration = Span::zero();
    } else if (gap < unsafe_overlap) {
      if (!warned_unsafe) {
        log::warn(kFloodTarget,
                  "Gap was of negative duration and could NOT be safely merged ({}s). This "
                  "warning will only show once per batch.",
                  iso_duration(gap));
        warned_unsafe = true;
      }
    } else if (gap == unsafe_overlap) {
      // Kept apart.
    } else if (same_data) {
      const Instant cur_end = cur.endtime();
      if (prev.duration >= cur.duration) {
        prev.duration = cur_end - prev.timestamp;
        cur.timestamp = cur_end;
        cur.duration = Span::zero();
      } else {
        cur.timestamp = prev.timestamp;
        cur.duration = cur_end - prev.timestamp;
        prev.duration = Span::zero();
      }
    } else {
      const Instant midpoint = prev_end + floor_half(gap);
      const Instant cur_end = cur.endtime();
      prev.duration = midpoint - prev.timestamp;
      cur.timestamp = midpoint;
      cur.duration = cur_end - midpoint;
    }
  }

  // Second pass, compacting in place (the kept events are events[0, kept)): drop empty
  // events, join equal neighbours that now touch or overlap, and cut an event where a
  // different one starts inside it.
  // `last_like_prev`: the data of the last kept event is known to equal that of
  // events[read - 1], so the first pass's comparison with events[read] holds for it too.
  size_t kept = 0;
  bool last_like_prev = false;
  auto keep = [&](Event& event) {
    if (&events[kept] != &event) events[kept] = std::move(event);
    ++kept;
    last_like_prev = true;
  };
  for (size_t read = 0; read < events.size(); ++read) {
    Event& cur = events[read];
    const Compared known = last_like_prev ? same_as_prev[read] : Compared::kUnknown;
    if (cur.duration <= Span::zero()) {
      last_like_prev = known == Compared::kEqual;
      continue;
    }
    bool first_try = true;
    while (true) {
      if (kept == 0) {
        keep(cur);
        break;
      }
      Event& last = events[kept - 1];
      const Instant last_end = last.endtime();
      if (last_end < cur.timestamp) {
        keep(cur);
        break;
      }
      const bool same_data = first_try && known != Compared::kUnknown
                                 ? known == Compared::kEqual
                                 : models::json_equal(last.data, cur.data);
      first_try = false;
      if (same_data) {
        last.duration = std::max(last_end, cur.endtime()) - last.timestamp;
        last_like_prev = true;
        break;
      }
      if (last_end == cur.timestamp) {
        keep(cur);
        break;
      }
      last.duration = cur.timestamp - last.timestamp;
      if (last.duration > Span::zero()) {
        keep(cur);
        break;
      }
      --kept;  // emptied by the cut; overwritten by a later event or erased below
    }
  }
  events.erase(events.begin() + static_cast<std::ptrdiff_t>(kept), events.end());
  return events;
}

}  // namespace qx::transform
