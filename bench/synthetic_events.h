// Synthetic event lists for the benchmarks: a day-like stream of window events (app and title
// data with a skewed mix of values, short gaps and a few overlaps) and the not-AFK periods that
// cover most of it. Deterministic for a given seed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "models/event.h"

namespace qx::bench {

inline constexpr int64_t kBenchStartNanos = 1'714'521'600LL * 1'000'000'000LL;  // 2024-05-01

// `count` window events in time order with data {"app": …, "title": …}. About 40 apps, the
// first few far more frequent; each app has its own set of titles, of which one in twenty is
// unique (documents, pages). Durations 0.5 s to 2 min; gaps of 0 to 3 s, one in fifty a
// small overlap, one in two hundred a pause of several minutes.
inline std::vector<models::Event> window_events(size_t count, uint64_t seed = 1) {
  static const char* const kApps[] = {"firefox",      "code",
                                      "terminal",     "slack",
                                      "thunderbird",  "chromium",
                                      "evince",       "libreoffice",
                                      "gimp",         "inkscape",
                                      "spotify",      "zoom",
                                      "teams",        "nautilus",
                                      "vlc",          "emacs",
                                      "vim",          "discord",
                                      "signal",       "obsidian",
                                      "zotero",       "krita",
                                      "blender",      "steam",
                                      "keepassxc",    "gnome-calculator",
                                      "htop",         "dbeaver",
                                      "postman",      "wireshark",
                                      "audacity",     "kdenlive",
                                      "calibre",      "telegram",
                                      "element",      "joplin",
                                      "anki",         "remmina",
                                      "virt-manager", "gitk"};
  constexpr size_t kAppCount = sizeof(kApps) / sizeof(kApps[0]);
  std::mt19937_64 rng(seed);
  // Zipf-like app choice: weight 1 / (rank + 1).
  std::vector<double> weights(kAppCount);
  for (size_t k = 0; k < kAppCount; ++k) weights[k] = 1.0 / static_cast<double>(k + 1);
  std::discrete_distribution<size_t> pick_app(weights.begin(), weights.end());
  std::uniform_int_distribution<int> pick_title(0, 59);
  std::uniform_int_distribution<int64_t> duration_ms(500, 120'000);
  std::uniform_int_distribution<int64_t> gap_ms(0, 3'000);
  std::uniform_int_distribution<int> one_in(0, 999);

  std::vector<models::Event> events;
  events.reserve(count);
  int64_t t = kBenchStartNanos;
  for (size_t k = 0; k < count; ++k) {
    const size_t app = pick_app(rng);
    std::string title;
    if (one_in(rng) < 50) {
      title = std::string(kApps[app]) + " document " + std::to_string(k);
    } else {
      title = std::string(kApps[app]) + " — window " + std::to_string(pick_title(rng));
    }
    models::Event& e = events.emplace_back();
    e.timestamp = models::Instant::from_unix_nanos(t);
    const int64_t duration = duration_ms(rng) * 1'000'000;
    e.duration = models::Span::from_nanos(duration);
    e.data = models::Json{{"app", kApps[app]}, {"title", std::move(title)}};
    const int roll = one_in(rng);
    int64_t gap = gap_ms(rng) * 1'000'000;
    if (roll < 20) gap = -std::min<int64_t>(duration / 2, 50'000'000);  // small overlap
    if (roll >= 995) gap = 300'000'000'000;                             // a pause of 5 minutes
    t += duration + gap;
  }
  return events;
}

// Not-AFK periods over the time of `events`: active stretches of 5 to 40 minutes separated by
// breaks of 1 to 10 minutes, data {"status": "not-afk"}.
inline std::vector<models::Event> afk_periods(const std::vector<models::Event>& events,
                                              uint64_t seed = 2) {
  std::vector<models::Event> periods;
  if (events.empty()) return periods;
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int64_t> active_s(300, 2'400);
  std::uniform_int_distribution<int64_t> break_s(60, 600);
  const models::Instant end = events.back().endtime();
  models::Instant t = events.front().timestamp;
  while (t < end) {
    models::Event& p = periods.emplace_back();
    p.timestamp = t;
    p.duration = models::Span::from_seconds(active_s(rng));
    p.data = models::Json{{"status", "not-afk"}};
    t = p.endtime() + models::Span::from_seconds(break_s(rng));
  }
  return periods;
}

}  // namespace qx::bench
