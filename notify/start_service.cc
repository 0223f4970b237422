/*
 * Runs the notification service from start to shutdown on the calling thread. start_service
 * publishes the lease and the queue, then starts the display worker, the heartbeat, the signal
 * thread and the loops the configuration enables, all detached. It then stays in threshold_monitor
 * until that returns. Stopping goes through one shutdown channel per loop: the signal thread puts
 * a signal on each of them, and the main thread signals the heartbeat once more before it removes
 * the lease.
 */
#include "notify/start_service.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <thread>

#include "models/time_text.h"
#include "notify/clock.h"
#include "notify/lease.h"
#include "notify/logging.h"
#include "notify/process_state.h"
#include "notify/producers.h"
#include "notify/score.h"
#include "notify/service_env.h"
#include "notify/show_notification.h"
#include "notify/telemetry.h"
#include "platform/local_zone.h"
#include "platform/log.h"
#include "platform/termination_signals.h"

namespace qx::notify {
namespace {

constexpr std::chrono::milliseconds kStopPause{100};
constexpr uint16_t kSuggestedHttpPort = 5667;

// A thread that cannot be created ends the program, as a failed start of a part of the
// service leaves nothing sound to run.
void spawn(std::function<void()> body, const char* name = nullptr) {
  try {
    // The thread is detached, so nothing joins it. Bodies therefore hold their channels and queue
    // by shared_ptr, which keeps these alive after start_service has returned.
    std::thread thread(std::move(body));
    if (name != nullptr) pthread_setname_np(thread.native_handle(), name);
    thread.detach();
  } catch (const std::system_error&) {
    ::fputs("failed to spawn thread\n", stderr);
    std::_Exit(101);
  }
}

// Only one "ctrl-c" thread per process takes the signals.
std::atomic<bool>& signal_thread_installed() {
  static auto* installed = new std::atomic<bool>(false);
  return *installed;
}

Result<void, std::string> install_ctrl_c(std::vector<std::shared_ptr<ShutdownChannel>> channels) {
  if (!platform::termination_signals_blocked()) {
    return Err(std::string("the termination signals are not blocked in this process"));
  }
  // exchange claims the role in one step, so of two simultaneous callers just one starts the
  // thread.
  if (signal_thread_installed().exchange(true)) {
    return Err(std::string("a signal handler is already installed in this process"));
  }
  try {
    std::thread thread(wait_for_ctrl_c, std::move(channels));
    pthread_setname_np(thread.native_handle(), "ctrl-c");
    thread.detach();
  } catch (const std::system_error& e) {
    // Gives the claim back, so that a later call can try again.
    signal_thread_installed() = false;
    return Err(std::string(e.what()));
  }
  return {};
}

// The batched form with --output-only: both days' lines in one write.
Result<void, std::string> send_batched_checkins() {
  // Any failure up to the write returns with nothing written: if today's lines cannot be read,
  // yesterday's finished line is dropped with the buffer.
  auto yesterday = yesterday_reference();
  if (!yesterday) return Err(yesterday.error());
  std::string buffer;
  uint64_t lines = 0;
  const std::pair<const char*, std::optional<models::Instant>> days[] = {
      {"Time yesterday", *yesterday}, {"Time today", std::nullopt}};
  for (const auto& [title, reference] : days) {
    auto text = checkin_lines(reference);
    if (!text) return Err(text.error());
    // A day with nothing to report adds no line. With both days empty the write does nothing and
    // the count below is 0.
    if (text->empty()) continue;
    buffer += output_only_line(title, *text, std::nullopt, utc_now());
    ++lines;
  }
  if (auto written = write_output(1, buffer); !written) return Err(written.error());
  // This path goes past deliver, so it does its own counting, one per line written and only after
  // the write succeeded.
  record_delivery(NotificationKind::kCheckin, DeliveryOutcome::kForwarded, lines);
  return {};
}

void send_initial_checkins(bool productivity_score) {
  if (!notifications_enabled.load()) return;
  log::info(kNotifyTarget, "Sending initial checkins (batched)");
  if (!output_only_mode.load()) {
    auto yesterday = yesterday_reference();
    // In toast mode the two days are independent: a failure for yesterday is logged and today is
    // still sent.
    auto sent = yesterday ? send_checkin("Time yesterday", *yesterday)
                          : Result<void, std::string>(Err(yesterday.error()));
    if (!sent)
      log::warn(kNotifyTarget, "Failed to send yesterday checkin: {} (continuing anyway)",
                sent.error());
    if (auto today = send_checkin("Time today", std::nullopt); !today) {
      log::warn(kNotifyTarget, "Failed to send initial checkin: {} (continuing anyway)",
                today.error());
    }
  } else if (auto batched = send_batched_checkins(); !batched) {
    log::warn(kNotifyTarget, "Failed to send initial checkins: {} (continuing anyway)",
              batched.error());
    return;
  }
  // On a thread of its own, so the score's server queries do not hold up the rest of the start.
  spawn([productivity_score] { send_yesterday_productivity_score(productivity_score); });
}

void remove_lease_at_shutdown() {
  ServiceLease* lease = service_lease.get();
  // The false here is a successful result, not an error. The test below asks whether an error is
  // held, so a missing lease logs nothing.
  Result<bool, std::string> removed = false;
  if (lease != nullptr) {
    removed = lease->close_and_remove();
  }
  if (!removed)
    log::warn(kNotifyTarget, "Failed to remove capability lease on shutdown: {}", removed.error());
}

}  // namespace

Result<models::Instant, std::string> yesterday_reference() {
  return yesterday_instant(system_service_clock());
}

void wait_for_ctrl_c(std::vector<std::shared_ptr<ShutdownChannel>> channels) {
  for (;;) {
    // The loop goes back to waiting after each signal, so a repeated Ctrl-C offers the signal to
    // every channel again.
    auto signal = platform::wait_termination_signal();
    if (!signal) {
      log::error(kNotifyTarget, "Critical system error while waiting for Ctrl-C: {}",
                 signal.error());
      return;
    }
    log::info(kNotifyTarget,
              "Received interrupt signal (Ctrl+C/SIGTERM), initiating graceful shutdown...");
    // A full channel already holds a signal; a closed one has no reader left.
    for (auto& channel : channels) (void)channel->try_send(ShutdownSignal{});
  }
}

Result<void, std::string> start_service(std::string hostname, NotificationConfig config) {
  if (!config.enabled) return {};
  log::info(kNotifyTarget, "Starting notification service...");

  CapabilityLease lease = new_lease(hostname, utc_now());
  if (auto written = write_lease(lease); !written) {
    log::warn(kNotifyTarget, "Failed to write capability lease: {} (continuing anyway)",
              written.error());
  }
  // Stored even when the first write failed, and before the worker starts, because
  // show_notification takes its receipt target from service_lease.
  service_lease.emplace(std::move(lease));

  auto queue = std::make_shared<NotificationQueue>();
  // The cell can be set only once, so a second start_service in the same process ends here, before
  // any thread is started.
  if (!notification_queue.set(queue)) {
    return Err(std::string("notification channel already initialized"));
  }

  // 0 is the display worker, 1 the threshold monitor, 2 hourly check-ins, 3 new day, 4 server
  // monitor, 5 the HTTP endpoint and 6 the heartbeat.
  std::vector<std::shared_ptr<ShutdownChannel>> shutdown;  // channels 1 to 7 at 0 to 6
  shutdown.push_back(make_shutdown_channel());
  spawn([queue, channel = shutdown[0]] {
    notification_worker(*queue, *channel, steady_pacing_clock(), [](const NotificationMessage& m) {
      return show_notification(m.kind, m.title, m.body, m.sender);
    });
  });
  // All are made whatever the configuration says, so the signal thread gets a fixed list. The
  // channel of a disabled loop just keeps one unread signal.
  for (int i = 2; i <= 7; ++i) shutdown.push_back(make_shutdown_channel());

  const client::NotifyClient* qx = QX_CLIENT.get();
  if (qx == nullptr) {
    ::fputs("QX_CLIENT not initialized\n", stderr);
    std::_Exit(101);
  }
  (void)telemetry();  // its start time is the service's

  // For the host name "desk" the bucket is "qx-notify_desk". The lambda is mutable because it
  // moves its own bucket string into the loop.
  spawn([channel = shutdown[6], bucket = "qx-notify_" + hostname, qx,
         output_only = output_only_mode.load()]() mutable {
    liveness_heartbeat_loop(*channel, std::move(bucket), *qx, output_only, service_lease.get());
  });

  // The worker and the heartbeat stand last in the list, so the producing loops are signalled
  // before the thread that displays their messages.
  if (auto installed = install_ctrl_c({shutdown[1], shutdown[2], shutdown[3], shutdown[4],
                                       shutdown[5], shutdown[0], shutdown[6]});
      !installed) {
    log::warn(kNotifyTarget,
              "Failed to setup signal handler: {}. Continuing without graceful shutdown support.",
              installed.error());
    threshold_monitor(*shutdown[1], config);
    (void)shutdown[6]->try_send(ShutdownSignal{});  // a full channel already holds one
    return {};
  }
  log::debug(kNotifyTarget, "Signal handler installed successfully");

  // Sent once the signal thread runs: a stop that arrives during these check-ins waits in the
  // channels, whose one slot holds it until the loops read it.
  send_initial_checkins(config.productivity_score);

  if (config.hourly_checkins) {
    spawn([channel = shutdown[2], hostname] { hourly_checkin_loop(*channel, hostname); });
  } else {
    log::info(kNotifyTarget, "Hourly checkins disabled in configuration");
  }
  if (config.new_day_greetings) {
    spawn([channel = shutdown[3], hostname, score = config.productivity_score] {
      new_day_loop(*channel, hostname, score);
    });
  } else {
    log::info(kNotifyTarget, "New day greetings disabled in configuration");
  }
  if (config.server_monitoring) {
    spawn([channel = shutdown[4]] { server_monitor_loop(*channel); });
  } else {
    log::info(kNotifyTarget, "Server monitoring disabled in configuration");
  }
  if (config.http_port != 0) {
    spawn([channel = shutdown[5], port = config.http_port] { http_notify_server(*channel, port); });
  } else {
    log::info(kNotifyTarget,
              "HTTP notification server disabled (set http_port = {} in config to enable)",
              kSuggestedHttpPort);
  }

  // Blocks the calling thread; its return is what begins the shutdown below.
  threshold_monitor(*shutdown[1], config);

  (void)shutdown[6]->try_send(ShutdownSignal{});  // a full channel already holds one
  // The detached threads cannot be joined, so this fixed pause is all the time they get to act on
  // their signals before the lease is removed and the service returns.
  std::this_thread::sleep_for(kStopPause);
  remove_lease_at_shutdown();
  log::info(kNotifyTarget, "Shutdown complete");
  return {};
}

}  // namespace qx::notify
