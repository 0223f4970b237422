// What the notifier's logic reads from outside: the clock with the local zone, the server (its
// settings, queries and reachability, with this device's host name) and where notifications
// go. The process uses the system clock, QX_CLIENT and the notification queue; tests pass
// their own. Implementations are thread-safe.
#pragma once

#include <date/tz.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/instant.h"
#include "models/json_value.h"
#include "notify/client/notify_client.h"
#include "notify/notification.h"
#include "platform/result.h"

namespace qx::notify {

using SysTime = std::chrono::system_clock::time_point;

class ServiceClock {
 public:
  virtual ~ServiceClock() = default;
  virtual SysTime now() const = 0;
  // The zone of local days and hours; nullptr stands for UTC.
  virtual const date::time_zone* zone() const = 0;
};

// The system clock and platform::local_zone().
const ServiceClock& system_service_clock();

class ServerApi {
 public:
  virtual ~ServerApi() = default;
  // False while the client is not set up yet.
  virtual bool ready() const = 0;
  // This device's host name, nothing while it is not known yet.
  virtual std::optional<std::string> hostname() const = 0;
  // Errors are the client's texts (client::error_text).
  virtual Result<models::Json, std::string> get_setting(std::string_view key) const = 0;
  virtual Result<std::vector<models::Json>, std::string> query(
      std::string_view text, const std::vector<client::Period>& periods) const = 0;
  // Whether the server answers its info request.
  virtual bool reachable() const = 0;
};

// QX_CLIENT and service_hostname of the process.
const ServerApi& process_server_api();

// Where a producer puts a notification: kind, title, body.
using NotifySink =
    std::function<Result<void, std::string>(NotificationKind, std::string_view, std::string_view)>;

// queue_notification.
NotifySink process_sink();

// Conversions between the clock's time and the records' instants.
models::Instant to_instant(SysTime t);
SysTime to_sys(models::Instant t);

// The local wall time of `t` in `zone` (nullptr: UTC).
date::local_time<std::chrono::system_clock::duration> local_time_in(const date::time_zone* zone,
                                                                    SysTime t);
// The local calendar date of `t` in `zone`.
date::year_month_day local_date_in(const date::time_zone* zone, SysTime t);
// The instant of local time `local` in `zone`; a time that a clock change skips or repeats
// takes the earlier instant, so this never throws.
SysTime from_local_in(const date::time_zone* zone,
                      date::local_time<std::chrono::system_clock::duration> local);

}  // namespace qx::notify
