#include "notify/producers.h"

#include "platform/log.h"

namespace qx::notify {
namespace {

constexpr std::string_view kTarget = "qx_notify";

// Waits for the loop's signal and logs the end in the loops' pattern.
void wait_for_shutdown(ShutdownChannel& shutdown, std::string_view loop, std::string_view name) {
  if (shutdown.receive()) {
    log::info(kTarget, "Shutdown signal received, stopping {}", loop);
  } else {
    log::warn(kTarget, "Shutdown channel disconnected, stopping {}", loop);
  }
  log::info(kTarget, "{} stopped", name);
}

}  // namespace

Result<void, std::string> send_checkin(std::string_view, std::optional<models::Instant>) {
  return {};
}

Result<std::string, std::string> checkin_lines(std::optional<models::Instant>) {
  return std::string();
}

Result<void, std::string> send_detailed_checkin() {
  log::info(kTarget, "Sending detailed checkin: {}", "Detailed Time Summary");
  return {};
}

void send_yesterday_productivity_score(bool) {}

void hourly_checkin_loop(ShutdownChannel& shutdown, std::string) {
  wait_for_shutdown(shutdown, "hourly checkin loop", "Hourly checkin loop");
}

void new_day_loop(ShutdownChannel& shutdown, std::string, bool) {
  wait_for_shutdown(shutdown, "new day loop", "New day loop");
}

void server_monitor_loop(ShutdownChannel& shutdown) {
  wait_for_shutdown(shutdown, "server monitor", "Server monitor");
}

void http_notify_server(ShutdownChannel& shutdown, uint16_t) {
  wait_for_shutdown(shutdown, "HTTP notification server", "HTTP notification server");
}

void threshold_monitor(ShutdownChannel& shutdown, const NotificationConfig&) {
  wait_for_shutdown(shutdown, "threshold monitor", "Threshold monitor");
}

}  // namespace qx::notify
