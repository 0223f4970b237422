/*
 * Runs the periodic work as three thread bodies, each alternating one round of work with a wait on
 * its own shutdown channel, which serves as both timer and stop signal. The rounds themselves take
 * their time source, sink and server interface as arguments, and the loops pass in the
 * process-wide ones. The greeter and the server monitor carry state from round to round without a
 * lock, each being local to its loop. A failed round is logged and the loop carries on.
 */
#include "notify/workers.h"

#include <fmt/format.h>

#include <array>
#include <thread>

#include "notify/checkin.h"
#include "notify/logging.h"
#include "notify/score.h"
#include "platform/log.h"

namespace qx::notify {
namespace {

constexpr auto kLogicalDayShift = std::chrono::hours(4);

// Waits on the channel for `d` (none when not positive); whether the loop goes on. Logs the
// end of `loop` when it does not.
bool wait_or_stop(ShutdownChannel& shutdown, SysTime::duration d, std::string_view loop) {
  // A negative duration is raised to zero, which still looks at the channel once.
  auto r = shutdown.receive_for(std::max(SysTime::duration::zero(), d));
  // A timeout is the normal case: nothing arrived, so the next round is due.
  if (r.status == ReceiveStatus::kTimeout) return true;
  if (r.status == ReceiveStatus::kValue) {
    log::info(kNotifyTarget, "Shutdown signal received, stopping {}", loop);
  } else {
    log::warn(kNotifyTarget, "Shutdown channel disconnected, stopping {}", loop);
  }
  return false;
}

std::string day_text(date::year_month_day day) { return date::format("%Y-%m-%d", day); }

}  // namespace

Result<SysTime, std::string> next_whole_hour(const date::time_zone* zone, SysTime now) {
  try {
    auto local = local_time_in(zone, now);
    // For example, 14:37:20 is cut to 14:00 and becomes 15:00. Working on local time puts the
    // result on the wall clock's hour even where the zone's offset is not a whole hour.
    auto next_local = date::floor<std::chrono::hours>(local) + std::chrono::hours(1);
    SysTime next = from_local_in(zone, next_local);
    // The caller waits for the difference, so a result not after now would mean no wait and one
    // check-in after another.
    if (next <= now) return Err(std::string("the next hour is not after now"));
    return next;
  } catch (const std::exception& e) {
    // Exceptions from the zone conversion become an error value, which the hourly loop answers
    // with a later retry; one that left the thread's body would end the process.
    return Err(std::string(e.what()));
  }
}

date::year_month_day logical_day(const date::time_zone* zone, SysTime now) {
  // The shift comes before the cut to a date: 03:59 on 2024-01-02 becomes 23:59 the day before and
  // counts as 2024-01-01, while 04:00 becomes midnight and counts as 2024-01-02.
  return date::year_month_day(date::floor<date::days>(local_time_in(zone, now) - kLogicalDayShift));
}

std::string new_day_body(date::year_month_day day) {
  // Sunday must stay first, as c_encoding() counts from Sunday = 0; 2024-01-02 gives 2, Tuesday.
  static constexpr std::array<std::string_view, 7> kNames = {
      "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  const date::weekday weekday{date::sys_days(day)};
  return fmt::format("It is {}, {}", kNames[weekday.c_encoding()], day_text(day));
}

std::string local_time_text(const date::time_zone* zone, SysTime t) {
  // Without the cut to whole seconds, %S would print the fraction too.
  auto seconds = date::floor<std::chrono::seconds>(t);
  // A null zone is treated as UTC, hence the fixed offset.
  if (zone == nullptr) return date::format("%Y-%m-%d %H:%M:%S +0000", seconds);
  return date::format("%Y-%m-%d %H:%M:%S %z", date::make_zoned(zone, seconds));
}

// Only a definite "active" sends. A skipped or failed check-in is not made up for; the next chance
// is the next round.
void hourly_check(TimeSource& source, const NotifySink& sink, std::string_view host) {
  auto active = source.is_user_active(host);
  if (!active) {
    log::error(kNotifyTarget, "Error getting AFK status: {}", active.error());
  } else if (*active == Activity::kInactive) {
    log::info(kNotifyTarget, "User is AFK, skipping hourly checkin");
  } else if (*active == Activity::kUndetermined) {
    log::warn(kNotifyTarget, "Can't determine AFK status, skipping hourly checkin");
  } else {
    log::info(kNotifyTarget, "User is active, sending hourly checkin");
    if (auto sent = send_checkin(source, sink, "Hourly summary", std::nullopt); !sent) {
      log::error(kNotifyTarget, "Failed to send hourly checkin: {}", sent.error());
    }
  }
}

// Keeps a reference to the source, which must outlive the greeter. Started at 03:00 on 2 January,
// it records 1 January as greeted and can therefore greet from 04:00 on.
NewDayGreeter::NewDayGreeter(TimeSource& source, NotifySink sink, std::string host,
                             bool productivity_score, Sleep sleep)
    : source_(source),
      sink_(std::move(sink)),
      host_(std::move(host)),
      productivity_score_(productivity_score),
      sleep_(std::move(sleep)),
      last_greeted_(logical_day(source.clock().zone(), source.clock().now())) {}

// The early returns leave last_greeted_ as it is, so a new day stays pending and each later call
// tries again until the user is active.
void NewDayGreeter::check() {
  const date::time_zone* zone = source_.clock().zone();
  // One clock reading serves the log line, the comparison and the greeting, so they cannot
  // disagree around 04:00.
  const SysTime now = source_.clock().now();
  const auto day = logical_day(zone, now);
  log::debug(kNotifyTarget, "Checking new day: current local time = {}, day = {}",
             local_time_text(zone, now), day_text(day));
  // Tests for a different day, not a later one, so a clock or zone change that moves the date back
  // also counts as new.
  if (day == last_greeted_) return;
  auto active = source_.is_user_active(host_);
  if (!active) {
    log::error(kNotifyTarget, "Error getting AFK status: {}", active.error());
    return;
  }
  if (*active == Activity::kInactive) {
    log::debug(kNotifyTarget, "User is AFK, not sending new day notification yet");
    return;
  }
  if (*active == Activity::kUndetermined) {
    log::warn(kNotifyTarget, "Can't determine AFK status, skipping new day check");
    return;
  }
  log::info(kNotifyTarget, "New day, sending notification");
  if (auto sent = sink_(NotificationKind::kNewDay, "New day", new_day_body(day)); !sent) {
    log::error(kNotifyTarget, "Failed to send new day notification: {}", sent.error());
  }
  if (productivity_score_) {
    sleep_(std::chrono::seconds(5));
    if (auto sent = send_productivity_score(source_, sink_); !sent) {
      log::warn(kNotifyTarget, "Failed to send yesterday's productivity score: {}", sent.error());
    }
  }
  // Reached even when a send failed, so a day gets one attempt and a broken sink is not called
  // again every five minutes.
  last_greeted_ = day;
}

void ServerMonitor::probe() {
  // reachable() is asked only when ready() holds; either one being false counts as down.
  const bool ok = api_.ready() && api_.reachable();
  // Acts on changes only: probes of up, down, down, up give two notifications, and a steady state
  // matches neither branch.
  if (!ok && server_up_) {
    log::warn(kNotifyTarget, "Server went offline");
    if (auto sent = sink_(NotificationKind::kServerStatus, "Server Unavailable",
                          "Quorvix server is down. Data may not be saved!");
        !sent) {
      log::error(kNotifyTarget, "Failed to send server unavailable notification: {}", sent.error());
    }
    // Changes whether or not the notification went out, so a failed one is not repeated at the
    // next probe.
    server_up_ = false;
  } else if (ok && !server_up_) {
    log::info(kNotifyTarget, "Server is back online");
    if (auto sent = sink_(NotificationKind::kServerStatus, "Server Available",
                          "Quorvix server is back online.");
        !sent) {
      log::error(kNotifyTarget, "Failed to send server available notification: {}", sent.error());
    }
    server_up_ = true;
  }
}

void hourly_checkin_loop(ShutdownChannel& shutdown, std::string hostname) {
  log::info(kNotifyTarget, "Starting hourly checkin thread");
  TimeSource& source = process_time_source();
  const NotifySink sink = process_sink();
  for (;;) {
    // The target is worked out afresh each round, so the time a check takes does not add up to a
    // drift.
    const SysTime now = source.clock().now();
    auto next = next_whole_hour(source.clock().zone(), now);
    if (!next) {
      log::error(kNotifyTarget, "Unable to schedule hourly checkin: {}", next.error());
      // A signal or a closed channel during this wait also ends the loop, without the line
      // wait_or_stop would log.
      if (shutdown.receive_for(kScheduleRetry).status == ReceiveStatus::kTimeout) continue;
      break;
    }
    if (!wait_or_stop(shutdown, *next - now, "hourly checkin thread")) break;
    hourly_check(source, sink, hostname);
  }
  log::info(kNotifyTarget, "Hourly checkin thread stopped");
}

void new_day_loop(ShutdownChannel& shutdown, std::string hostname, bool productivity_score) {
  log::info(kNotifyTarget, "Starting new day notification thread");
  TimeSource& source = process_time_source();
  NewDayGreeter greeter(source, process_sink(), std::move(hostname), productivity_score,
                        [](std::chrono::seconds d) { std::this_thread::sleep_for(d); });
  log::info(kNotifyTarget, "Starting new day detection with local timezone: {}",
            local_time_text(source.clock().zone(), source.clock().now()));
  // The first check runs at once, before any wait, and normally finds the day already greeted.
  do {
    greeter.check();
    log::debug(kNotifyTarget, "Using 5-minute polling for new day detection");
    log::debug(kNotifyTarget, "New day thread sleeping for 5 minutes until next check");
  } while (wait_or_stop(shutdown, kNewDayInterval, "new day notification thread"));
  log::info(kNotifyTarget, "New day notification thread stopped");
}

// Probes before the first wait; as the monitor starts out as "up", a server that is down at start
// is reported in the first round.
void server_monitor_loop(ShutdownChannel& shutdown) {
  log::info(kNotifyTarget, "Starting server monitor thread");
  ServerMonitor monitor(process_server_api(), process_sink());
  do {
    monitor.probe();
  } while (wait_or_stop(shutdown, kMonitorInterval, "server monitor thread"));
  log::info(kNotifyTarget, "Server monitor thread stopped");
}

}  // namespace qx::notify
