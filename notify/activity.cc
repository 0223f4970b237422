/*
 * Judges whether the user is active by asking the server for the summed event time of the last 180
 * seconds and comparing it with a 10 second limit.
 */
#include <fmt/format.h>

#include "notify/category_time.h"
#include "notify/logging.h"
#include "platform/log.h"

namespace qx::notify {

// The debug message below spells this out as "last 3 minutes", so the two have to change together.
inline constexpr std::chrono::seconds kActivityWindow{180};
inline constexpr double kActiveSeconds = 10.0;

Result<Activity, std::string> TimeSource::is_user_active(std::string_view host) {
  if (!api_.ready()) return Err(std::string("Client not initialized"));
  std::string text = canonical_for(host);
  text +=
      "\nduration = sum_durations(events);"
      "\nRETURN = {\"duration\": duration};";
  const SysTime now = clock_.now();
  auto results = api_.query(text, {{to_instant(now - kActivityWindow), to_instant(now)}});
  if (!results) return Err(results.error());
  if (results->empty()) return Err(std::string("No query results"));
  const models::Json& first = results->front();
  if (first.is_object()) {
    if (auto d = first.find("duration"); d != first.end() && d->is_number()) {
      double seconds = d->get<double>();
      // Strictly above: 10.0 s counts as inactive, 10.1 s as active.
      bool active = seconds > kActiveSeconds;
      log::debug(kNotifyTarget, "Activity check: {:.1f}s in last 3 minutes (active: {})", seconds,
                 active);
      return active ? Activity::kActive : Activity::kInactive;
    }
  }
  // An answer without a numeric duration is no error for the caller, only undetermined.
  log::warn(kNotifyTarget, "No duration in query result, can't determine activity status");
  return Activity::kUndetermined;
}

}  // namespace qx::notify
