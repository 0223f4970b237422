#include "notify/producers.h"

#include <chrono>
#include <thread>

#include "notify/checkin.h"
#include "notify/score.h"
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

Result<void, std::string> send_checkin(std::string_view title,
                                       std::optional<models::Instant> reference) {
  return send_checkin(process_time_source(), process_sink(), title, reference);
}

Result<std::string, std::string> checkin_lines(std::optional<models::Instant> reference) {
  return checkin_text(process_time_source(), reference);
}

Result<void, std::string> send_detailed_checkin() {
  return send_detailed_checkin(process_time_source(), process_sink());
}

void send_yesterday_productivity_score(bool enabled) {
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the start-up check-ins go first
  if (!enabled) return;
  if (auto sent = send_productivity_score(process_time_source(), process_sink()); !sent) {
    log::warn(kTarget, "Failed to send yesterday's productivity score: {}", sent.error());
  }
}

void http_notify_server(ShutdownChannel& shutdown, uint16_t) {
  wait_for_shutdown(shutdown, "HTTP notification server", "HTTP notification server");
}

}  // namespace qx::notify
