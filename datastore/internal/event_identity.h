// EventIdentity: what makes two events the same event when histories are merged: the
// timestamp, the duration in signed 64-bit nanoseconds and the data as compact JSON with
// ascending keys. Ids do not take part. A value type.
#pragma once

#include <compare>
#include <cstdint>
#include <set>
#include <string>

#include "datastore/internal/access.h"
#include "models/event.h"
#include "models/instant.h"
#include "platform/result.h"

namespace qx::datastore {

struct EventIdentity {
  models::Instant timestamp;
  int64_t duration_ns = 0;
  std::string data;

  friend auto operator<=>(const EventIdentity&, const EventIdentity&) = default;
  friend bool operator==(const EventIdentity&, const EventIdentity&) = default;
};

using EventIdentitySet = std::set<EventIdentity>;

// The event's identity; "duration out of range" when the duration does not fit in 64-bit
// nanoseconds.
Result<EventIdentity, std::string> event_identity(const models::Event& event);

}  // namespace qx::datastore
