// Threshold alerts: for a category (a path joined by " > ", or "All"), thresholds of today's
// time; the highest threshold reached since the last one notifies once, "Goal reached!" for a
// goal, "Time spent" for a limit. Today's time is asked for only when a threshold could have
// been reached since the last answer. At the first check of a new local day every alert
// starts over, so its thresholds notify again on that day.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/span.h"
#include "notify/category_time.h"
#include "notify/config.h"
#include "notify/queue.h"
#include "notify/service_env.h"

namespace qx::notify {

struct AlertState {
  std::string category;
  std::string label;  // the configured label, else the category
  std::vector<models::Span> thresholds;
  models::Span last_notified;           // the last threshold that counted as reached
  models::Span time_spent;              // today's time at the last successful lookup, whole seconds
  std::optional<SysTime> last_refresh;  // when today's time was last asked for; never at start
  bool positive = false;
};

AlertState alert_state(const AlertConfig& config);
// The thresholds above last_notified, in configuration order.
std::vector<models::Span> pending_thresholds(const AlertState& state);
// Marks the highest pending threshold that time_spent has reached and, unless silent, queues
// its notification.
void notify_reached_threshold(AlertState& state, bool silent, const NotifySink& sink);
// Brings time_spent up to date when a threshold could have been reached since last_refresh.
void refresh_time_spent(AlertState& state, TimeSource& source);

class AlertMonitor {
 public:
  AlertMonitor(TimeSource& source, NotifySink sink, const std::vector<AlertConfig>& alerts);

  // Marks, without notifying, what today's time has already passed.
  void silent_pass();
  // One check of every alert, in configuration order.
  void check();

  const std::vector<AlertState>& states() const { return states_; }

 private:
  // Starts every alert over when the local day has changed since the last pass.
  void rearm_on_new_day();

  TimeSource& source_;
  NotifySink sink_;
  std::vector<AlertState> states_;
  std::optional<date::year_month_day> day_;
};

inline constexpr std::chrono::seconds kAlertCheckInterval{10};

// The main thread's monitor: checks every 10 s until `shutdown` delivers a signal or closes.
void threshold_monitor(ShutdownChannel& shutdown, const NotificationConfig& config);

}  // namespace qx::notify
