// Check-in summaries: the leading categories of a day, each with a symbol and a compact
// duration, one line "- {label}: {duration}" per category.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notify/category_time.h"
#include "notify/service_env.h"

namespace qx::notify {

struct CheckinEntry {
  std::string label;     // a category name, with its symbol once labelled
  std::string duration;  // format_duration of its whole seconds
  friend bool operator==(const CheckinEntry&, const CheckinEntry&) = default;
};

// "1d 1h 1m": days, hours and minutes that are not zero; seconds only under a minute.
std::string format_duration(int64_t seconds);
// The name's symbol, a blank and the name as given; the symbol by the whole name lowercased
// (full Unicode lowercasing in the root locale), 📊 for a name that is no keyword.
std::string category_emoji(std::string_view name);
// Up to `n` categories above 2 % of "All", largest first; none without a positive "All".
std::vector<CheckinEntry> rank_categories(const CategoryMap& map, size_t n);
// The four leading top-level categories, labelled.
std::vector<CheckinEntry> build_checkin_message(const CategoryMap& map);
// The lines of the entries joined by line feeds.
std::string checkin_body(const std::vector<CheckinEntry>& entries);

// The body of the day that holds `at` (today when absent); empty when there is nothing to say.
Result<std::string, std::string> checkin_text(TimeSource& source,
                                              std::optional<models::Instant> at);
// One check-in of that day, queued under `title`; nothing is sent when there is nothing to say.
Result<void, std::string> send_checkin(TimeSource& source, const NotifySink& sink,
                                       std::string_view title, std::optional<models::Instant> at);
// Today's ten leading categories of every level, as "Detailed Time Summary".
Result<void, std::string> send_detailed_checkin(TimeSource& source, const NotifySink& sink);

}  // namespace qx::notify
