// Small builders and a readable text form of events for the transform tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/event.h"

namespace qx::transform::testing {

// All test times count from 2024-05-01T00:00:00Z.
inline constexpr int64_t kBaseNanos = 1'714'521'600LL * 1'000'000'000LL;
inline constexpr int64_t kSec = 1'000'000'000;

inline models::Instant at_ns(int64_t offset_ns) {
  return models::Instant::from_unix_nanos(kBaseNanos + offset_ns);
}

// The whole seconds from the base time to `t`.
inline int64_t second_of(models::Instant t) { return (t - at_ns(0)).secs(); }

// An event starting `start_ns` after the base time and lasting `duration_ns`.
inline models::Event ev_ns(int64_t start_ns, int64_t duration_ns,
                           models::Json data = models::Json::object(),
                           std::optional<int64_t> id = std::nullopt) {
  models::Event e;
  e.id = id;
  e.timestamp = at_ns(start_ns);
  e.duration = models::Span::from_nanos(duration_ns);
  e.data = std::move(data);
  return e;
}

inline models::Event ev(int64_t start_s, int64_t duration_s,
                        models::Json data = models::Json::object(),
                        std::optional<int64_t> id = std::nullopt) {
  return ev_ns(start_s * kSec, duration_s * kSec, std::move(data), id);
}

// "#7 10s+2.5s {"a":1}": the id when present, the start after the base time, the duration
// and the data.
inline std::string describe(const models::Event& e) {
  std::string out;
  if (e.id) out.append("#").append(std::to_string(*e.id)).append(" ");
  out.append((e.timestamp - at_ns(0)).debug()).append("+").append(e.duration.debug());
  if (!e.data.empty()) out.append(" ").append(e.data.dump());
  return out;
}

inline std::vector<std::string> describe(const std::vector<models::Event>& events) {
  std::vector<std::string> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

}  // namespace qx::transform::testing
