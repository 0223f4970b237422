/*
 * Turns a day's time per category into one signed score and the share of productive time.
 * send_productivity_score fetches yesterday's category map and the server's classes,
 * productivity_score_body weights each category's hours through class_score, and the text goes to
 * the sink. Category keys are paths joined by " > ", which split_path breaks into the name lists
 * that classes carry.
 */
#include "notify/score.h"

#include <fmt/format.h>

#include <charconv>

namespace qx::notify {
namespace {

std::optional<double> score_of(const ClassSetting& c) {
  if (!c.data || !c.data->is_object()) return std::nullopt;
  auto it = c.data->find("score");
  if (it == c.data->end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole string has to be the number: "2.5" gives 2.5, while "2.5x" and " 2" give no score.
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return value;
  }
  return std::nullopt;
}

// "Work > Code" gives {"Work", "Code"}; a key without the separator gives one name, the key
// itself.
std::vector<std::string> split_path(const std::string& key) {
  std::vector<std::string> names;
  size_t from = 0;
  for (size_t at = key.find(" > "); at != std::string::npos; at = key.find(" > ", from)) {
    names.push_back(key.substr(from, at - from));
    from = at + 3;
  }
  names.push_back(key.substr(from));
  return names;
}

}  // namespace

double class_score(const std::vector<std::string>& names,
                   const std::vector<ClassSetting>& classes) {
  // For {"Work", "Code"} the full path is tried first, then {"Work"}. A class that matches but has
  // no usable score ends only the inner loop, so the search goes on with the parent.
  for (size_t length = names.size(); length > 0; --length) {
    for (const auto& c : classes) {
      if (c.name.size() == length && std::equal(c.name.begin(), c.name.end(), names.begin())) {
        if (auto score = score_of(c)) return *score;
        break;  // the first class of that name decides
      }
    }
  }
  return 0;
}

std::optional<std::string> productivity_score_body(const CategoryMap& full,
                                                   const std::vector<ClassSetting>& classes) {
  double total = 0;
  double score = 0;
  double productive = 0;
  // Two hours at score 1 and one hour at score -0.5 give 2.0 - 0.5 = 1.5, with 7200 of 10800 s
  // productive: "+1.5 (66.7% productive)". The "All" entry enters neither sum.
  for (const auto& [key, seconds] : full) {
    if (key == "All") continue;
    double contribution = seconds / 3600.0 * class_score(split_path(key), classes);
    total += seconds;
    score += contribution;
    if (contribution > 0) productive += seconds;
  }
  if (total == 0) return std::nullopt;
  return fmt::format("{:+.1f} ({:.1f}% productive)", score, productive / total * 100.0);
}

Result<models::Instant, std::string> yesterday_instant(const ServiceClock& clock) {
  const date::time_zone* zone = clock.zone();
  auto local = local_time_in(zone, clock.now());
  if (date::floor<date::days>(local).time_since_epoch() <=
      date::local_days(date::year::min() / 1 / 1).time_since_epoch()) {
    return Err(std::string("date out of range"));
  }
  try {
    // The day is taken off the wall time, not 24 hours off the instant, so across a clock change
    // the result can be 23 or 25 hours back.
    return to_instant(from_local_in(zone, local - date::days{1}));
  } catch (const std::exception&) {
    return Err(std::string("Timestamp is out of range"));
  }
}

Result<void, std::string> send_productivity_score(TimeSource& source, const NotifySink& sink) {
  auto yesterday = yesterday_instant(source.clock());
  if (!yesterday) return {};
  auto map = source.query_category_time(*yesterday, CategoryAggregation::kFull);
  if (!map) return {};
  auto classes = source.classes().fetch_server_classes();
  if (classes.empty()) return {};
  auto body = productivity_score_body(*map, classes);
  if (!body) return {};
  return sink(NotificationKind::kProductivityScore, "Productivity Score", *body);
}

}  // namespace qx::notify
