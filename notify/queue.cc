/*
 * Takes notifications from any producer and shows them one at a time on a paced worker.
 * queue_notification copies the texts onto the process-wide queue. Where that queue is unset or
 * refuses the message, it shows the notification on the caller's thread. notification_worker takes
 * messages off until a stop or a closed queue, spacing the displays by the clock it is given.
 */
#include "notify/queue.h"

#include <thread>

#include "notify/logging.h"
#include "notify/process_state.h"
#include "notify/show_notification.h"
#include "platform/log.h"

namespace qx::notify {
namespace {

class SteadyPacingClock final : public PacingClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(std::chrono::steady_clock::time_point when) override {
    std::this_thread::sleep_until(when);
  }
};

}  // namespace

std::shared_ptr<ShutdownChannel> make_shutdown_channel() {
  return std::make_shared<ShutdownChannel>(1);
}

PacingClock& steady_pacing_clock() {
  static auto* clock = new SteadyPacingClock;  // never destroyed: detached threads use it
  return *clock;
}

Result<void, std::string> queue_notification(NotificationKind kind, std::string_view title,
                                             std::string_view body) {
  if (!notifications_enabled.load()) return {};
  std::shared_ptr<NotificationQueue>* queue = notification_queue.get();
  if (queue == nullptr) return show_notification(kind, title, body, std::nullopt);
  // The message holds its own copies, so after a refused send the caller's title and body are
  // still there for the direct display below.
  if ((*queue)->send(NotificationMessage{kind, std::string(title), std::string(body), {}})) {
    return {};
  }
  log::error(kNotifyTarget, "Failed to send notification to queue: {}",
             "sending on a closed channel");
  return show_notification(kind, title, body, std::nullopt);
}

void notification_worker(NotificationQueue& queue, ShutdownChannel& shutdown, PacingClock& clock,
                         const DisplayFunction& display) {
  log::info(kNotifyTarget, "Starting notification worker thread");
  auto last_display = clock.now() - kDisplaySpacing;
  for (;;) {
    // The shutdown channel first: a stop is not held up by a queue that keeps filling.
    auto selected = select(shutdown, queue);
    if (selected.index == 0) {
      log::info(kNotifyTarget, "Shutdown signal received, stopping notification worker thread");
      break;
    }
    if (selected.second.status == ReceiveStatus::kClosed) {
      log::warn(kNotifyTarget, "Notification worker channel disconnected");
      break;
    }
    // With a display at 10.0 s and a message at 10.3 s, the worker sleeps until 11.0 and records
    // 11.0. A message at 14.0 is shown at once and recorded as 14.0. A stop signal is not read
    // during this sleep, so it can wait up to a second.
    const auto earliest = last_display + kDisplaySpacing;
    if (earliest > clock.now()) {
      clock.sleep_until(earliest);
      last_display = earliest;
    } else {
      last_display = clock.now();
    }
    if (auto shown = display(*selected.second.value); !shown) {
      log::error(kNotifyTarget, "Error displaying notification: {}", shown.error());
    }
  }
  log::info(kNotifyTarget, "Notification worker thread stopped");
}

}  // namespace qx::notify
