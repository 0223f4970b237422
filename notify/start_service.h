// The `start` subcommand: the notification service from a working configuration to its
// shut-down. Writes the lease, creates the queue and the seven shutdown channels, starts the
// worker, the liveness heartbeat and the "ctrl-c" thread, sends the start-up check-ins,
// starts the workers the configuration asks for and runs the threshold monitor on the calling
// thread. Every thread is detached; none is joined.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/instant.h"
#include "notify/config.h"
#include "notify/queue.h"
#include "platform/result.h"

namespace qx::notify {

// Blocks until a signal stops the service (or, when no signal thread could be set up, until
// the process is ended from outside). Errors: "notification channel already initialized".
Result<void, std::string> start_service(std::string hostname, NotificationConfig config);

// The "ctrl-c" thread's body: for each SIGINT, SIGTERM or SIGHUP taken, one info line and a
// signal tried on every channel in list order without blocking (a full one is skipped).
void wait_for_ctrl_c(std::vector<std::shared_ptr<ShutdownChannel>> channels);

// The current local clock time on the previous local date, as a UTC instant. "Timestamp is out
// of range" when it cannot be represented.
Result<models::Instant, std::string> yesterday_reference();

}  // namespace qx::notify
