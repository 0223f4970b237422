/*
 * Reduces an event to its timestamp, its duration in nanoseconds and its data as JSON text,
 * failing when the duration has no nanosecond count.
 */
#include "datastore/internal/event_identity.h"

#include "models/json/writer.h"

namespace qx::datastore {

Result<EventIdentity, std::string> event_identity(const models::Event& event) {
  std::optional<int64_t> nanos = event.duration.total_nanos();
  if (!nanos) return Err(std::string("duration out of range"));
  return EventIdentity{event.timestamp, *nanos, models::json::to_text(event.data)};
}

}  // namespace qx::datastore
