// Time by category on a local calendar day: the server's answer to the canonical query with
// the day's sum and a grouping by "$category", as a map from category key ("Work > Programming",
// "Work", "Unknown") to seconds that always holds "All", the day's total. Each answer is kept
// for 60 s, and an answer for "now" only for the local day it was made on.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "models/instant.h"
#include "models/json_value.h"
#include "notify/classes.h"
#include "notify/service_env.h"
#include "platform/mutex.h"
#include "platform/result.h"

namespace qx::notify {

using CategoryMap = std::map<std::string, double>;

enum class CategoryAggregation {
  kFull,       // every path as the server gave it
  kTopLevel,   // the first name of each path, summed
  kAllLevels,  // every path and each of its ancestors
};

enum class Activity { kActive, kInactive, kUndetermined };

inline constexpr std::chrono::seconds kCategoryCacheLifetime{60};

// The first instant of `date` in `zone` and that of the next date (a day with a clock change
// is 23 or 25 h long; a skipped or repeated midnight takes the earlier instant). Errors: a
// date with no next date, "Timestamp is out of range".
Result<std::pair<models::Instant, models::Instant>, std::string> local_day_bounds(
    const date::time_zone* zone, date::year_month_day day);

CategoryMap top_level_totals(const CategoryMap& full);
CategoryMap all_levels(const CategoryMap& full);
// The Full map of one query result (see the query in category_time.cc).
CategoryMap category_map_from_result(const models::Json& result);

// The canonical query of `host` with the given classes and pattern.
std::string canonical_text(std::string_view host, std::vector<client::ClassRule> classes,
                           std::optional<std::string> always_active_pattern);

class TimeSource {
 public:
  TimeSource(const ServiceClock& clock, const ServerApi& api)
      : clock_(clock), api_(api), classes_(clock, api) {}

  // Tracked, non-away time in the last three minutes above 10 s.
  Result<Activity, std::string> is_user_active(std::string_view host);
  // The local day that holds `at` (now when absent), in the asked aggregation.
  Result<CategoryMap, std::string> query_category_time(std::optional<models::Instant> at,
                                                       CategoryAggregation aggregation);

  ClassCache& classes() { return classes_; }
  const ServiceClock& clock() const { return clock_; }
  const ServerApi& api() const { return api_; }

 private:
  struct Entry {
    SysTime computed;
    date::year_month_day day;  // the local day the map is for
    CategoryMap full;
  };

  std::string canonical_for(std::string_view host);

  const ServiceClock& clock_;
  const ServerApi& api_;
  ClassCache classes_;
  SharedMutex mu_;
  std::map<std::optional<models::Instant>, Entry> entries_ QX_GUARDED_BY(mu_);
};

// The process's source: the system clock and QX_CLIENT.
TimeSource& process_time_source();

}  // namespace qx::notify
