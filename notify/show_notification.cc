/*
 * Carries a notification to its end, as a JSON line on a descriptor or as a desktop toast, and
 * then counts it. show_notification gathers the process-wide mode, counters and lease into a
 * DeliveryTarget, and deliver does the work on that target alone. The line and text builders are
 * pure functions, which the start-up check-ins also use for their batch. Writes through
 * write_output share one lock, so lines from several threads stay whole.
 */
#include "notify/show_notification.h"

#include <errno.h>
#include <fmt/format.h>
#include <string.h>
#include <unistd.h>

#include "models/json/writer.h"
#include "models/time_text.h"
#include "notify/clock.h"
#include "notify/logging.h"
#include "notify/process_state.h"
#include "platform/desktop_notification.h"
#include "platform/log.h"
#include "platform/mutex.h"

namespace qx::notify {
namespace {

Mutex& stdout_mutex() {
  static auto* mu = new Mutex;  // never destroyed: detached threads print
  return *mu;
}

// Control characters as \n, \t, \r or \xHH; a cut never splits a UTF-8 sequence.
std::string showing_safe(std::string_view text) {
  std::size_t end = std::min(text.size(), kShowingTextLimit);
  // text[end] is the first byte left out. If it is a continuation byte, the cut falls inside a
  // character and moves back to that character's lead byte: a three-byte character at 199 to 201
  // makes end 199, dropping it whole.
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  std::string out;
  for (char ch : text.substr(0, end)) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\r') {
      // The limit counts bytes of the input, so the escaped text can be longer than 200 bytes.
      out += "\\r";
    } else if (ch == '\\') {
      // Backslashes are doubled so that a backslash and an n in the text read differently from a
      // real line feed.
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      // The test uses the unsigned value; as a signed char, UTF-8 bytes from 0x80 up would be
      // negative and be escaped too.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(ch);
    }
  }
  if (end < text.size()) out += "…";
  return out;
}

}  // namespace

std::string output_only_line(std::string_view title, std::string_view body,
                             const std::optional<std::string>& sender, models::Instant now) {
  namespace json = models::json;
  std::string out = "{\"app\":";
  json::write_string(out, kAppName);
  out += ",\"message\":";
  json::write_string(out, body);
  if (sender) {
    out += ",\"sender\":";
    json::write_string(out, *sender);
  }
  out += ",\"timestamp\":";
  json::write_string(out, models::time_offset(now));
  out += ",\"title\":";
  json::write_string(out, title);
  out += "}\n";
  return out;
}

std::string toast_summary(std::string_view title, const std::optional<std::string>& sender) {
  if (!sender) return std::string(title);
  return fmt::format("{} ({})", title, *sender);
}

std::string showing_line(std::string_view title, std::string_view body,
                         const std::optional<std::string>& sender) {
  std::string prefix = sender ? fmt::format("Showing (sender: {}): ", showing_safe(*sender))
                              : std::string("Showing: ");
  return fmt::format("{}\"{}\\n{}\"", prefix, showing_safe(title), showing_safe(body));
}

Result<void, std::string> write_output(int fd, std::string_view text) {
  // Held over the whole loop, since another thread's line could otherwise land between two short
  // writes.
  MutexLock lock(stdout_mutex());
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(fmt::format("Failed to write to standard output: {}", strerror(errno)));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// target.telemetry must not be null, as both paths use it; a null lease only skips the receipt.
Result<void, std::string> deliver(const DeliveryTarget& target, NotificationKind kind,
                                  std::string_view title, std::string_view body,
                                  const std::optional<std::string>& sender) {
  if (target.output_only) {
    const std::string line = output_only_line(title, body, sender, utc_now());
    if (auto written = write_output(target.output_fd, line); !written) return written;
    target.telemetry->record(kind, DeliveryOutcome::kForwarded, 1);
    return {};
  }
  log::info(kNotifyTarget, "{}", showing_line(title, body, sender));
  const std::string summary = toast_summary(title, sender);
  if (auto shown = platform::show_desktop_notification(
          {.app_name = kAppName, .summary = summary, .body = body, .timeout_ms = kToastTimeoutMs});
      !shown) {
    // Returning here leaves both receipt and count untouched, so they stand for toasts the
    // platform accepted.
    return Err(shown.error());
  }
  if (target.lease != nullptr) {
    auto recorded = target.lease->update([&](CapabilityLease& lease) {
      // The receipt keeps the title and the sender, null when there is none, but not the body.
      // Failing to record it is only logged, because the toast is already on screen and still has
      // to be counted.
      lease.delivery_receipt.last_payload =
          models::Json{{"sender", sender ? models::Json(*sender) : models::Json()},
                       {"title", std::string(title)}};
      lease.delivery_receipt.last_successful = utc_now();
    });
    if (!recorded)
      log::warn(kNotifyTarget, "Failed to record delivery receipt: {}", recorded.error());
  }
  target.telemetry->record(kind, DeliveryOutcome::kShown, 1);
  return {};
}

Result<void, std::string> show_notification(NotificationKind kind, std::string_view title,
                                            std::string_view body,
                                            const std::optional<std::string>& sender) {
  Telemetry& counters = telemetry();
  // Checked here as well as in queue_notification, so a message that was already queued is dropped
  // if notifications are off by the time the worker reaches it.
  if (!notifications_enabled.load()) return {};
  return deliver({.output_only = output_only_mode.load(),
                  .telemetry = &counters,
                  .lease = service_lease.get()},
                 kind, title, body, sender);
}

}  // namespace qx::notify
