// One benchmark day: window events spread evenly over 2024-05-01 with a skewed mix of apps and
// titles, the away status in stretches, and the canonical category query over them (flood,
// not-AFK filter, merge by app and title, 50 category rules, sort, total). Deterministic.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "models/event.h"
#include "transform/classify.h"

namespace qx::bench {

using qx::models::Event;
using qx::models::Json;

inline constexpr int64_t kDayStart = 1'714'521'600;  // 2024-05-01T00:00:00Z
inline constexpr size_t kDayEvents = 50'000;

inline const char* const kApps[] = {
    "firefox",     "code",      "terminal", "slack",        "thunderbird", "chromium", "evince",
    "libreoffice", "gimp",      "inkscape", "spotify",      "zoom",        "teams",    "nautilus",
    "vlc",         "emacs",     "vim",      "discord",      "signal",      "obsidian", "zotero",
    "krita",       "blender",   "steam",    "keepassxc",    "calculator",  "htop",     "dbeaver",
    "postman",     "wireshark", "audacity", "kdenlive",     "calibre",     "telegram", "element",
    "joplin",      "anki",      "remmina",  "virt-manager", "gitk"};

// `count` window events over one day (50,000: about 1.7 s apart; each 1.5 s long) and the away
// status in stretches of 5 to 40 minutes active, 1 to 10 minutes away.
inline std::vector<Event> window_events(size_t count = kDayEvents) {
  std::mt19937_64 rng(1);
  std::discrete_distribution<size_t> pick_app({30, 20, 15, 10, 8, 6, 5, 4, 4, 3, 3, 3, 2, 2,
                                               2,  2,  2,  2,  1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                               1,  1,  1,  1,  1, 1, 1, 1, 1, 1, 1, 1});
  std::uniform_int_distribution<int> pick_title(0, 59);
  std::vector<Event> events;
  events.reserve(count);
  const int64_t step = 86'400'000'000'000 / static_cast<int64_t>(count);
  for (size_t k = 0; k < count; ++k) {
    size_t app = pick_app(rng);
    Event& e = events.emplace_back();
    e.timestamp = qx::models::Instant::from_unix_nanos(kDayStart * 1'000'000'000 +
                                                       static_cast<int64_t>(k) * step);
    e.duration = qx::models::Span::from_nanos(1'500'000'000);
    e.data =
        Json{{"app", kApps[app]},
             {"title", std::string(kApps[app]) + " window " + std::to_string(pick_title(rng))}};
  }
  return events;
}

inline std::vector<Event> afk_events() {
  std::mt19937_64 rng(2);
  std::uniform_int_distribution<int64_t> active_s(300, 2'400);
  std::uniform_int_distribution<int64_t> away_s(60, 600);
  std::vector<Event> events;
  int64_t t = kDayStart;
  bool active = true;
  while (t < kDayStart + 86'400) {
    int64_t length = active ? active_s(rng) : away_s(rng);
    Event& e = events.emplace_back();
    e.timestamp = qx::models::Instant::from_unix_nanos(t * 1'000'000'000);
    e.duration = qx::models::Span::from_seconds(length);
    e.data = Json{{"status", active ? "not-afk" : "afk"}};
    t += length;
    active = !active;
  }
  return events;
}

// 50 category rules: one per app, ten more on titles.
struct CategoryDef {
  std::vector<std::string> path;
  std::string regex;
};

inline std::vector<CategoryDef> category_defs() {
  std::vector<CategoryDef> defs;
  for (size_t k = 0; k < 40; ++k) {
    defs.push_back(
        {{k % 2 ? "Work" : "Media", "App", kApps[k]}, std::string("^") + kApps[k] + "$"});
  }
  for (int k = 0; k < 10; ++k) {
    defs.push_back({{"Work", "Window", std::to_string(k)}, "window " + std::to_string(k) + "\\b"});
  }
  return defs;
}

inline std::string rules_literal() {
  std::string out = "[";
  for (const CategoryDef& def : category_defs()) {
    if (out.size() > 1) out += ", ";
    out += "[[";
    for (size_t i = 0; i < def.path.size(); ++i) out += (i ? ", \"" : "\"") + def.path[i] + "\"";
    out += "], {\"type\": \"regex\", \"regex\": \"" + def.regex + "\"}]";
  }
  return out + "]";
}

inline std::vector<qx::transform::CategoryRule> category_rules() {
  std::vector<qx::transform::CategoryRule> rules;
  for (const CategoryDef& def : category_defs()) {
    auto rule = qx::transform::Rule::from_regex(def.regex, false, std::nullopt);
    if (!rule) abort();
    rules.push_back({def.path, std::nullopt, std::move(*rule)});
  }
  return rules;
}

// The query text over the buckets "qx-watcher-window_…" and "qx-watcher-afk_…"; the result
// holds the categorised events merged by app and title, or, `by_category`, merged by category
// alone (the time per category that a notifier asks for: a small result).
inline std::string category_query(bool by_category = false) {
  return "events = flood(query_bucket(find_bucket(\"qx-watcher-window_\")));\n"
         "not_afk = flood(query_bucket(find_bucket(\"qx-watcher-afk_\")));\n"
         "not_afk = filter_keyvals(not_afk, \"status\", [\"not-afk\"]);\n"
         "events = filter_period_intersect(events, not_afk);\n"
         "events = merge_events_by_keys(events, [\"app\", \"title\"]);\n"
         "events = categorize(events, " +
         rules_literal() + ");\n" +
         (by_category ? "events = merge_events_by_keys(events, [\"$category\"]);\n" : "") +
         "events = sort_by_duration(events);\n"
         "duration = sum_durations(events);\n"
         "RETURN = {\"duration\": duration, \"events\": events};";
}

}  // namespace qx::bench
