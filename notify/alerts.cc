/*
 * Watches the day's time per category and notifies when a configured threshold is reached.
 * threshold_monitor builds an AlertMonitor, runs one silent pass and then checks in a loop until
 * the shutdown channel ends it. A pass first rearms on a new day, then refreshes time_spent for
 * each alert and compares it with the thresholds. Progress lives in AlertState: last_notified
 * decides which thresholds are pending, and these decide how long the next server query can wait.
 */
#include "notify/alerts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "notify/checkin.h"
#include "notify/logging.h"
#include "platform/log.h"

namespace qx::notify {
namespace {

models::Span span_of(std::chrono::nanoseconds d) { return models::Span::from_nanos(d.count()); }

// The shortest time in which a threshold could be reached from now; nothing when it does not
// fit a span.
Result<models::Span, std::string> time_to_next_threshold(const AlertState& state,
                                                         const TimeSource& source, SysTime now) {
  auto pending = pending_thresholds(state);
  if (!pending.empty()) {
    // With thresholds of 30 and 60 min, last_notified at 30 and 45 min spent, only 60 is pending
    // and the wait is 15 min.
    models::Span lowest = *std::min_element(pending.begin(), pending.end());
    auto left = lowest.checked_sub(state.time_spent);
    if (!left) return Err(std::string("duration out of range"));
    return std::max(*left, models::Span::zero());
  }
  const date::time_zone* zone = source.clock().zone();
  auto bounds = local_day_bounds(zone, local_date_in(zone, now));
  if (!bounds) return Err(bounds.error());
  // Nothing is pending, so the next threshold belongs to tomorrow: at 22:00 with a smallest
  // threshold of 30 min the wait is 2 h 30 min.
  models::Span to_midnight = span_of(to_sys(bounds->second) - now);
  models::Span smallest = state.thresholds.empty()
                              ? models::Span::zero()
                              : *std::min_element(state.thresholds.begin(), state.thresholds.end());
  auto wait = to_midnight.checked_add(smallest);
  if (!wait) return Err(std::string("duration out of range"));
  return *wait;
}

}  // namespace

AlertState alert_state(const AlertConfig& config) {
  AlertState state;
  state.category = config.category;
  state.label = config.label.value_or(config.category);
  for (uint64_t minutes : config.thresholds_minutes) {
    // The configuration refuses thresholds beyond kMaxThresholdMinutes.
    state.thresholds.push_back(models::Span::from_seconds(
        static_cast<int64_t>(std::min(minutes, kMaxThresholdMinutes)) * 60));
  }
  state.positive = config.positive;
  return state;
}

std::vector<models::Span> pending_thresholds(const AlertState& state) {
  std::vector<models::Span> pending;
  for (const auto& t : state.thresholds) {
    if (t > state.last_notified) pending.push_back(t);
  }
  return pending;
}

void notify_reached_threshold(AlertState& state, bool silent, const NotifySink& sink) {
  auto pending = pending_thresholds(state);
  // Highest first, so the first hit is the highest one reached. With 30, 60 and 120 min and 70 min
  // spent, 60 is marked, and 30 is passed over for that day as it now lies below last_notified.
  std::sort(pending.begin(), pending.end(), std::greater<>());
  auto reached = std::find_if(pending.begin(), pending.end(),
                              [&](const models::Span& t) { return t <= state.time_spent; });
  if (reached == pending.end()) return;
  // Marked before sending, and in silent passes too; a failed send is logged and not repeated.
  state.last_notified = *reached;
  if (silent) return;
  const std::string threshold = format_duration(reached->secs());
  const std::string spent = format_duration(state.time_spent.secs());
  const std::string title = state.positive ? "Goal reached!" : "Time spent";
  // At 1 h 0 min 20 s both texts read "1h" and one is enough; at 70 min the body ends in "1h  (1h
  // 10m)".
  const std::string body = threshold == spent
                               ? fmt::format("{}: {}", state.label, threshold)
                               : fmt::format("{}: {}  ({})", state.label, threshold, spent);
  if (auto sent = sink(NotificationKind::kThreshold, title, body); !sent) {
    log::error(kNotifyTarget, "Failed to send notification: {}", sent.error());
  }
}

void refresh_time_spent(AlertState& state, TimeSource& source) {
  const SysTime now = source.clock().now();
  auto wait = time_to_next_threshold(state, source, now);
  if (!wait) {
    log::error(kNotifyTarget, "Unable to schedule threshold for {}: {}", state.category,
               wait.error());
    return;
  }
  // An instant, so that a clock change of the local time neither pauses nor hurries this.
  if (state.last_refresh && span_of(now - *state.last_refresh) <= *wait) return;
  auto map = source.query_category_time(std::nullopt, CategoryAggregation::kAllLevels);
  if (!map) {
    log::error(kNotifyTarget, "Error getting time for {}: {}", state.category, map.error());
  } else if (auto it = map->find(state.category); it != map->end()) {
    // Reached only when the category is in the map; otherwise time_spent stays as it was.
    // Fractions are dropped (59.9 gives 59). The upper bound keeps the cast within int64_t; NaN,
    // negative and larger values become zero.
    double whole = std::trunc(it->second);
    state.time_spent = whole > 0 && whole < 9.2e18
                           ? models::Span::from_seconds(static_cast<int64_t>(whole))
                           : models::Span::zero();
  }
  // Set after a failed lookup too, so an error does not lead to a query on each check.
  state.last_refresh = now;
}

AlertMonitor::AlertMonitor(TimeSource& source, NotifySink sink,
                           const std::vector<AlertConfig>& alerts)
    : source_(source), sink_(std::move(sink)) {
  for (const auto& a : alerts) states_.push_back(alert_state(a));
}

void AlertMonitor::rearm_on_new_day() {
  const auto today = local_date_in(source_.clock().zone(), source_.clock().now());
  if (day_ && *day_ != today) {
    for (auto& s : states_) {
      s.last_notified = models::Span::zero();
      s.time_spent = models::Span::zero();
      // Without this the wait counted from yesterday's lookup could hold back the first query of
      // the new day.
      s.last_refresh.reset();
    }
  }
  day_ = today;
}

void AlertMonitor::silent_pass() {
  rearm_on_new_day();
  for (auto& s : states_) {
    refresh_time_spent(s, source_);
    notify_reached_threshold(s, true, sink_);
  }
}

void AlertMonitor::check() {
  rearm_on_new_day();
  for (auto& s : states_) {
    refresh_time_spent(s, source_);
    notify_reached_threshold(s, false, sink_);
  }
}

void threshold_monitor(ShutdownChannel& shutdown, const NotificationConfig& config) {
  log::info(kNotifyTarget, "Starting threshold alerts monitoring...");
  bool signalled = false;
  if (config.alerts.empty()) {
    log::info(kNotifyTarget, "No alerts configured, threshold monitoring disabled");
    // With nothing to watch, the thread still waits here until the channel delivers or closes.
    signalled = shutdown.receive().has_value();
  } else {
    AlertMonitor monitor(process_time_source(), process_sink(), config.alerts);
    log::info(kNotifyTarget, "Configured {} alert(s)", config.alerts.size());
    monitor.silent_pass();
    for (;;) {
      monitor.check();
      // Serves as the pause between checks as well, so a shutdown does not wait for the interval
      // to run out.
      auto r = shutdown.receive_for(kAlertCheckInterval);
      if (r.status == ReceiveStatus::kTimeout) continue;
      signalled = r.status == ReceiveStatus::kValue;
      break;
    }
  }
  if (signalled) {
    log::info(kNotifyTarget, "Shutdown signal received, stopping threshold alerts monitoring");
  } else {
    log::warn(kNotifyTarget, "Shutdown channel disconnected, stopping threshold alerts monitoring");
  }
  log::info(kNotifyTarget, "Threshold alerts monitoring stopped");
}

}  // namespace qx::notify
