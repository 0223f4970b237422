// The periodic workers of the service: the hourly check-in at each whole local hour, the
// greeting of a new logical day (which begins at 04:00 local time) once the user is seen
// active, and the server monitor, which notifies each change between reachable and not.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "notify/category_time.h"
#include "notify/queue.h"
#include "notify/service_env.h"

namespace qx::notify {

// The next whole local hour after `now` (the wall time an hour on, its minutes and seconds
// cut, taken in the zone again; a time a clock change skips or repeats takes the earlier
// instant). An error when that is not after `now`.
Result<SysTime, std::string> next_whole_hour(const date::time_zone* zone, SysTime now);
// The local date of the local time four hours before `now`.
date::year_month_day logical_day(const date::time_zone* zone, SysTime now);
// "It is Tuesday, 2024-01-02": English weekday names whatever the locale.
std::string new_day_body(date::year_month_day day);
// `t` in `zone` as "%Y-%m-%d %H:%M:%S %z".
std::string local_time_text(const date::time_zone* zone, SysTime t);

// One hourly check: a check-in "Hourly summary" when the user is active.
void hourly_check(TimeSource& source, const NotifySink& sink, std::string_view host);

class NewDayGreeter {
 public:
  using Sleep = std::function<void(std::chrono::seconds)>;
  // The current logical day counts as greeted, so a start never greets by itself.
  NewDayGreeter(TimeSource& source, NotifySink sink, std::string host, bool productivity_score,
                Sleep sleep);
  // Greets once the logical day has changed and the user is active.
  void check();
  date::year_month_day last_greeted() const { return last_greeted_; }

 private:
  TimeSource& source_;
  NotifySink sink_;
  std::string host_;
  bool productivity_score_;
  Sleep sleep_;
  date::year_month_day last_greeted_;
};

class ServerMonitor {
 public:
  ServerMonitor(const ServerApi& api, NotifySink sink) : api_(api), sink_(std::move(sink)) {}
  // One probe; a notification only when the state changed (the server counts as up at start).
  void probe();
  bool server_up() const { return server_up_; }

 private:
  const ServerApi& api_;
  NotifySink sink_;
  bool server_up_ = true;  // SERVER_UP
};

inline constexpr std::chrono::seconds kScheduleRetry{60};
inline constexpr std::chrono::seconds kNewDayInterval{300};
inline constexpr std::chrono::seconds kMonitorInterval{10};

// Thread bodies; each ends when its channel delivers a signal or closes.
void hourly_checkin_loop(ShutdownChannel& shutdown, std::string hostname);
void new_day_loop(ShutdownChannel& shutdown, std::string hostname, bool productivity_score);
void server_monitor_loop(ShutdownChannel& shutdown);

}  // namespace qx::notify
