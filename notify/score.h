// The productivity score of a day: each category's hours weighted by the "score" of its class
// in the server's class list (a sub-category without one takes its parent's).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "notify/category_time.h"
#include "notify/config.h"
#include "notify/service_env.h"

namespace qx::notify {

// The score of the first class named `names`, else of the nearest ancestor with one; 0 when
// none has one. A score is a JSON number or a string holding one.
double class_score(const std::vector<std::string>& names, const std::vector<ClassSetting>& classes);
// "{score:+.1f} ({percent:.1f}% productive)"; nothing when no time was tracked.
std::optional<std::string> productivity_score_body(const CategoryMap& full,
                                                   const std::vector<ClassSetting>& classes);
// A moment of yesterday's local date (the same wall time; a time a clock change skips or
// repeats takes the earlier instant).
Result<models::Instant, std::string> yesterday_instant(const ServiceClock& clock);
// Yesterday's score as "Productivity Score"; silently nothing when the day cannot be read,
// the server has no classes or nothing was tracked. The error is the sink's.
Result<void, std::string> send_productivity_score(TimeSource& source, const NotifySink& sink);

}  // namespace qx::notify
