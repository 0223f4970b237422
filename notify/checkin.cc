/*
 * Builds check-in notifications: a short list of the day's leading categories with their
 * durations. A category map goes through rank_categories, which picks and sorts, then
 * category_emoji decorates the labels and checkin_body joins the lines. checkin_text and
 * send_checkin use top-level totals and at most four entries, while send_detailed_checkin ranks
 * paths of all levels and takes up to ten. The text goes to the caller's sink, and a day with
 * nothing to show sends nothing.
 */
#include "notify/checkin.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <utility>

#include "notify/logging.h"
#include "platform/log.h"

namespace qx::notify {
namespace {

// The whole text lowercased by ICU; the text unchanged when it is not valid UTF-8.
std::string lowercase(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  // The call without a buffer only measures, and reports an overflow as its normal outcome; other
  // failures hand the text back as it came.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::u16string wide(static_cast<size_t>(length), u'\0');
  // ICU functions do nothing when status already holds a failure, so the overflow from measuring
  // has to be cleared before the real call.
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()),
                &status);
  if (U_FAILURE(status)) return std::string(text);
  // Lowercasing may lengthen the text; ask for the size first.
  status = U_ZERO_ERROR;
  int32_t lower_length = u_strToLower(nullptr, 0, wide.data(), length, "", &status);
  std::u16string lower(static_cast<size_t>(lower_length), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), lower_length, wide.data(), length, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_length, lower.data(), lower_length, &status);
  std::string out(static_cast<size_t>(out_length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_length, nullptr, lower.data(), lower_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

struct Keywords {
  // Have to be lowercase, as they are compared with the lowercased name.
  std::initializer_list<std::string_view> names;
  std::string_view symbol;
};

const std::array<Keywords, 13>& keyword_table() {
  static const std::array<Keywords, 13> table = {{
      {{"work"}, "\U0001F4BC"},
      {{"programming", "development", "coding"}, "\U0001F4BB"},
      {{"media", "entertainment"}, "\U0001F4F1"},
      {{"games", "gaming"}, "\U0001F3AE"},
      {{"video", "youtube", "netflix"}, "\U0001F4FA"},
      {{"music", "spotify", "audio"}, "\U0001F3B5"},
      {{"social", "twitter", "instagram", "facebook"}, "\U0001F4AC"},
      {{"communication", "email", "slack", "discord"}, "\U0001F4E7"},
      {{"web", "browsing"}, "\U0001F310"},
      {{"design", "graphics"}, "\U0001F3A8"},
      {{"education", "learning"}, "\U0001F4DA"},
      {{"reading"}, "\U0001F4D6"},
      {{"writing"}, "\u270D\uFE0F"},
  }};
  return table;
}

}  // namespace

std::string format_duration(int64_t seconds) {
  const int64_t d = seconds / 86400;
  const int64_t h = (seconds / 3600) % 24;
  const int64_t m = (seconds / 60) % 60;
  std::vector<std::string> parts;
  if (d > 0) parts.push_back(fmt::format("{}d", d));
  if (h > 0) parts.push_back(fmt::format("{}h", h));
  if (m > 0) parts.push_back(fmt::format("{}m", m));
  // Seconds appear only below a minute: 59 gives "59s", 3600 gives "1h", and 90061 gives "1d 1h
  // 1m" with the last second dropped.
  if (parts.empty()) parts.push_back(fmt::format("{}s", seconds % 60));
  return fmt::format("{}", fmt::join(parts, " "));
}

std::string category_emoji(std::string_view name) {
  const std::string lower = lowercase(name);
  std::string_view symbol = "\U0001F4CA";
  for (const auto& row : keyword_table()) {
    // The whole name has to match: "YouTube" finds its row, "Work > Programming" keeps the default
    // symbol.
    if (std::find(row.names.begin(), row.names.end(), lower) != row.names.end()) {
      symbol = row.symbol;
      break;
    }
  }
  return fmt::format("{} {}", symbol, name);
}

std::vector<CheckinEntry> rank_categories(const CategoryMap& map, size_t n) {
  auto all = map.find("All");
  // The negated form also turns away a NaN total.
  if (all == map.end() || !(all->second > 0)) return {};
  // A share of 2% or less is left out: with a total of 10000 s, 200 s is dropped and 201 s stays.
  const double floor = all->second * 0.02;
  std::vector<std::pair<std::string, double>> candidates;
  for (const auto& [key, seconds] : map) {
    if (key != "All" && seconds > floor) candidates.emplace_back(key, seconds);
  }
  // Stable, so equal times keep the map's order by key and the list does not vary between calls.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (candidates.size() > n) candidates.resize(n);
  std::vector<CheckinEntry> entries;
  entries.reserve(candidates.size());
  for (auto& [key, seconds] : candidates) {
    entries.push_back({std::move(key), format_duration(static_cast<int64_t>(seconds))});
  }
  return entries;
}

std::vector<CheckinEntry> build_checkin_message(const CategoryMap& map) {
  // Folding a map that is already top-level changes nothing, so both full and top-level maps may
  // come in; an all-levels map would count time twice.
  auto entries = rank_categories(top_level_totals(map), 4);
  for (auto& e : entries) e.label = category_emoji(e.label);
  return entries;
}

std::string checkin_body(const std::vector<CheckinEntry>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const auto& e : entries) lines.push_back(fmt::format("- {}: {}", e.label, e.duration));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

Result<std::string, std::string> checkin_text(TimeSource& source,
                                              std::optional<models::Instant> at) {
  auto map = source.query_category_time(at, CategoryAggregation::kTopLevel);
  if (!map) return Err(map.error());
  return checkin_body(build_checkin_message(*map));
}

Result<void, std::string> send_checkin(TimeSource& source, const NotifySink& sink,
                                       std::string_view title, std::optional<models::Instant> at) {
  log::info(kNotifyTarget, "Sending checkin: {}", title);
  auto body = checkin_text(source, at);
  if (!body) return Err(body.error());
  // checkin_body gives an empty text when no category passed the ranking; that is a success
  // without a notification.
  if (body->empty()) return {};
  return sink(NotificationKind::kCheckin, title, *body);
}

Result<void, std::string> send_detailed_checkin(TimeSource& source, const NotifySink& sink) {
  constexpr std::string_view kTitle = "Detailed Time Summary";
  log::info(kNotifyTarget, "Sending detailed checkin: {}", kTitle);
  auto map = source.query_category_time(std::nullopt, CategoryAggregation::kAllLevels);
  if (!map) return Err(map.error());
  // Ancestors and their children stand side by side here, so the durations overlap: an hour of
  // "Work > Programming" is also part of "Work".
  auto entries = rank_categories(*map, 10);
  if (entries.empty()) return {};
  for (auto& e : entries) e.label = category_emoji(e.label);
  return sink(NotificationKind::kCheckin, kTitle, checkin_body(entries));
}

}  // namespace qx::notify
