// The notifier's process state, written once by `run` on the main thread before any other
// thread starts and only read afterwards: the output mode, the REST client, the host name and
// the opt-in flag. On the heap and never destroyed, so threads that are still running when
// main ends the process never see them go away. (The queue, the counters and the lease have
// their own headers: queue.h, telemetry.h, lease.h.)
#pragma once

#include <atomic>
#include <string>

#include "notify/client/notify_client.h"
#include "notify/once_cell.h"

namespace qx::notify {

// --output-only: notifications are printed as JSON lines instead of shown.
inline std::atomic<bool>& output_only_mode = *new std::atomic<bool>(false);
// The client every worker uses (named as in the message "QX_CLIENT not initialized").
inline OnceCell<client::NotifyClient>& QX_CLIENT = *new OnceCell<client::NotifyClient>;
// The computer's host name, as the service was started with it.
inline OnceCell<std::string>& service_hostname = *new OnceCell<std::string>;
// Off: queue_notification and the delivery drop every notification.
inline std::atomic<bool>& notifications_enabled = *new std::atomic<bool>(false);

}  // namespace qx::notify
