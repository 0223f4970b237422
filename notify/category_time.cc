/*
 * Asks the server for one local day's time by category and reduces the answer to a map from
 * category path to seconds. query_category_time serves a cached map while it is valid; otherwise
 * it works out the day's bounds, sends the canonical query with a grouping added, and stores the
 * full map. Aggregation is applied on the way out, so one cached answer serves all three forms.
 * The cache is guarded by mu_, which is not held during the query.
 */
#include "notify/category_time.h"

#include <fmt/format.h>

#include "notify/client/queries.h"

namespace qx::notify {
namespace {

std::string key_of(const models::Json& category) {
  if (category.is_string()) return category.get<std::string>();
  if (!category.is_array()) return "Unknown";
  std::string key;
  bool any = false;
  for (const auto& part : category) {
    // Parts that are not strings are skipped: ["Work", 3, "Code"] gives "Work > Code", and no
    // string at all gives "Unknown".
    if (!part.is_string()) continue;
    if (any) key += " > ";
    key += part.get<std::string>();
    any = true;
  }
  return any ? key : "Unknown";
}

CategoryMap aggregate(const CategoryMap& full, CategoryAggregation aggregation) {
  switch (aggregation) {
    case CategoryAggregation::kTopLevel:
      return top_level_totals(full);
    case CategoryAggregation::kAllLevels:
      return all_levels(full);
    case CategoryAggregation::kFull:
      break;
  }
  return full;
}

}  // namespace

Result<std::pair<models::Instant, models::Instant>, std::string> local_day_bounds(
    const date::time_zone* zone, date::year_month_day day) {
  if (!day.ok()) return Err(std::string("invalid date"));
  if (day == date::year{9999} / date::December / 31) return Err(std::string("date out of range"));
  const date::local_days start_day{day};
  try {
    SysTime start = from_local_in(zone, date::local_time<SysTime::duration>(start_day));
    SysTime end =
        from_local_in(zone, date::local_time<SysTime::duration>(start_day + date::days{1}));
    return std::pair{to_instant(start), to_instant(end)};
  } catch (const std::exception&) {
    return Err(std::string("Timestamp is out of range"));
  }
}

CategoryMap top_level_totals(const CategoryMap& full) {
  CategoryMap out;
  for (const auto& [key, seconds] : full) {
    if (key == "All") {
      out["All"] = seconds;
      continue;
    }
    // A key without a separator is kept whole, as find then returns npos. "Work > Code" at 60 s
    // and "Work" at 30 s give "Work" 90 s.
    out[key.substr(0, key.find(" > "))] += seconds;
  }
  return out;
}

CategoryMap all_levels(const CategoryMap& full) {
  CategoryMap out;
  for (const auto& [key, seconds] : full) {
    if (key == "All") {
      out["All"] = seconds;
      continue;
    }
    out[key] += seconds;
    // "A > B > C" at 60 s adds 60 s to "A" and to "A > B"; the step of 3 is the separator's
    // length. The input has to be a full map, since one that already holds summed ancestors would
    // count time twice.
    for (size_t at = key.find(" > "); at != std::string::npos; at = key.find(" > ", at + 3)) {
      out[key.substr(0, at)] += seconds;
    }
  }
  return out;
}

CategoryMap category_map_from_result(const models::Json& result) {
  CategoryMap map;
  if (!result.is_object()) {
    map["All"] = 0;
    return map;
  }
  double sum = 0;
  bool any = false;
  if (auto events = result.find("cat_events"); events != result.end() && events->is_array()) {
    for (const auto& e : *events) {
      if (!e.is_object()) continue;
      auto duration = e.find("duration");
      if (duration == e.end() || !duration->is_number()) continue;
      auto data = e.find("data");
      if (data == e.end() || !data->is_object()) continue;
      auto category = data->find("$category");
      if (category == data->end()) continue;
      double seconds = duration->get<double>();
      map[key_of(*category)] += seconds;
      sum += seconds;
      any = true;
    }
  }
  // Written after the events, so "All" is the server's total where there is one, even if a
  // category bears that name; the sum of the accepted events only stands in for it.
  auto duration = result.find("duration");
  if (duration != result.end() && duration->is_number()) {
    map["All"] = duration->get<double>();
  } else {
    map["All"] = any ? sum : 0.0;
  }
  return map;
}

std::string canonical_text(std::string_view host, std::vector<client::ClassRule> classes,
                           std::optional<std::string> always_active_pattern) {
  client::CanonicalQueryParams params;
  params.form = client::DesktopBuckets{fmt::format("qx-watcher-window_{}", host),
                                       fmt::format("qx-watcher-afk_{}", host),
                                       std::move(always_active_pattern)};
  params.classes = std::move(classes);
  params.exclude_afk = true;
  params.include_audible = true;
  return client::canonical_events_query(params);
}

std::string TimeSource::canonical_for(std::string_view host) {
  // The pattern first, then the classes, as both are asked for each query.
  auto pattern = fetch_always_active_pattern(api_);
  return canonical_text(host, classes_.get_classes(), std::move(pattern));
}

Result<CategoryMap, std::string> TimeSource::query_category_time(std::optional<models::Instant> at,
                                                                 CategoryAggregation aggregation) {
  const date::time_zone* zone = clock_.zone();
  {
    // Released before the query, so a slow server does not block other callers; two of them may
    // then ask for the same day, and the later answer replaces the earlier.
    SharedLock lock(mu_);
    if (auto it = entries_.find(at); it != entries_.end()) {
      SysTime now = clock_.now();
      // Whole seconds are compared: 59.9 s counts as 59 and is fresh, 60 s is not.
      bool fresh = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.computed) <
                   kCategoryCacheLifetime;
      // "Now" moves: an answer made yesterday never serves today.
      if (fresh && (at || local_date_in(zone, now) == it->second.day)) {
        return aggregate(it->second.full, aggregation);
      }
    }
  }
  // Checked only after the cache, so a kept answer is still given when the client is not ready.
  if (!api_.ready()) return Err(std::string("Client not initialized"));
  std::optional<std::string> host = api_.hostname();
  if (!host) return Err(std::string("Hostname not initialized"));

  const SysTime reference = at ? to_sys(*at) : clock_.now();
  const date::year_month_day day = local_date_in(zone, reference);
  auto bounds = local_day_bounds(zone, day);
  if (!bounds) return Err(bounds.error());

  std::string text = canonical_for(*host);
  text +=
      "\nduration = sum_durations(events);"
      "\ncat_events = sort_by_duration(merge_events_by_keys(events, [\"$category\"]));"
      "\nRETURN = {\"duration\": duration, \"cat_events\": cat_events};";
  auto results = api_.query(text, {{bounds->first, bounds->second}});
  if (!results) return Err(results.error());
  if (results->empty()) return Err(std::string("No query results"));

  CategoryMap full = category_map_from_result(results->front());
  {
    MutexLock lock(mu_);
    // The age counts from the arrival of the answer, but the day is the one asked for: a "now"
    // query that runs across midnight is stored under the old day and not used for the new one.
    entries_.insert_or_assign(at, Entry{clock_.now(), day, full});
  }
  return aggregate(full, aggregation);
}

TimeSource& process_time_source() {
  // Never destroyed, so references to it stay valid until the process ends.
  static TimeSource* source = new TimeSource(system_service_clock(), process_server_api());
  return *source;
}

}  // namespace qx::notify
