/*
 * Binds the check-in and score functions to the process's own time source and sink, so callers
 * pass only what varies. Same-named calls resolve to the overloads that take both.
 */
#include "notify/producers.h"

#include <chrono>
#include <thread>

#include "notify/checkin.h"
#include "notify/logging.h"
#include "notify/score.h"
#include "platform/log.h"

namespace qx::notify {

Result<void, std::string> send_checkin(std::string_view title,
                                       std::optional<models::Instant> reference) {
  return send_checkin(process_time_source(), process_sink(), title, reference);
}

// Takes no sink: the text goes back to the caller.
Result<std::string, std::string> checkin_lines(std::optional<models::Instant> reference) {
  return checkin_text(process_time_source(), reference);
}

Result<void, std::string> send_detailed_checkin() {
  return send_detailed_checkin(process_time_source(), process_sink());
}

// Blocks its thread for five seconds, even when disabled; a failure ends as a warning.
void send_yesterday_productivity_score(bool enabled) {
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the start-up check-ins go first
  if (!enabled) return;
  if (auto sent = send_productivity_score(process_time_source(), process_sink()); !sent) {
    log::warn(kNotifyTarget, "Failed to send yesterday's productivity score: {}", sent.error());
  }
}

}  // namespace qx::notify
