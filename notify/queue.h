// The notification queue and its worker: producers put a NotificationMessage on the
// process-wide queue and return at once; one worker thread takes the messages in order and
// shows each, never two within one second. Also the service's shutdown channels (capacity 1,
// bare signals), one per long-running loop.
//
// notification_queue is process state of the service: set once by start_service, never
// cleared, on the heap and never destroyed, so detached threads may use it until the process
// ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "notify/notification.h"
#include "notify/once_cell.h"
#include "platform/channel.h"
#include "platform/result.h"

namespace qx::notify {

using NotificationQueue = Channel<NotificationMessage>;

struct ShutdownSignal {};
using ShutdownChannel = Channel<ShutdownSignal>;

// A new shutdown channel: capacity 1, so a second signal while one waits is refused.
std::shared_ptr<ShutdownChannel> make_shutdown_channel();

inline OnceCell<std::shared_ptr<NotificationQueue>>& notification_queue =
    *new OnceCell<std::shared_ptr<NotificationQueue>>;

// Queues the notification (copies of the texts, no sender); while notifications are disabled
// does nothing. Without a queue (a check-in run), or when the worker's end is gone, shows it
// on this thread instead and returns that result.
Result<void, std::string> queue_notification(NotificationKind kind, std::string_view title,
                                             std::string_view body);

// The worker's time: tests run the one-second pacing on a clock of their own.
class PacingClock {
 public:
  virtual ~PacingClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_until(std::chrono::steady_clock::time_point when) = 0;
};

// The steady clock and a real sleep.
PacingClock& steady_pacing_clock();

using DisplayFunction = std::function<Result<void, std::string>(const NotificationMessage&)>;

inline constexpr std::chrono::seconds kDisplaySpacing{1};

// The worker's body: waits on the queue and the shutdown channel together, without a
// time-out; shows each message through `display` no sooner than one second after the start of
// the previous display (the first at once); logs a display's error and goes on. Ends on a
// signal or a closed shutdown channel (messages still waiting are not shown), or when the
// queue closes.
void notification_worker(NotificationQueue& queue, ShutdownChannel& shutdown, PacingClock& clock,
                         const DisplayFunction& display);

}  // namespace qx::notify
