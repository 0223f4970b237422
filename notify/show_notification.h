// The end of every notification: a desktop toast, or with --output-only one JSON line on
// standard output for another program to forward. A delivered notification is counted in
// telemetry(); a toast also records a delivery receipt in service_lease when the service has one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/instant.h"
#include "notify/lease.h"
#include "notify/notification.h"
#include "notify/telemetry.h"
#include "platform/result.h"

namespace qx::notify {

inline constexpr std::string_view kAppName = "Quorvix";
inline constexpr int kToastTimeoutMs = 5000;
// Each text of the "Showing" log line is cut at this many bytes.
inline constexpr std::size_t kShowingTextLimit = 200;

// Where deliveries go: the process state in a service; a test passes its own telemetry, lease
// and output.
struct DeliveryTarget {
  bool output_only = false;
  Telemetry* telemetry = nullptr;
  ServiceLease* lease = nullptr;  // none: no receipt (check-in runs)
  int output_fd = 1;
};

// show_notification with the process state (output_only_mode, telemetry(), service_lease); does
// nothing while notifications_enabled is off.
Result<void, std::string> show_notification(NotificationKind kind, std::string_view title,
                                            std::string_view body,
                                            const std::optional<std::string>& sender);

// Delivers to `target`: the line written in one write (errors returned, nothing counted), or
// the toast shown (the platform's refusal returned, nothing counted), then counted.
Result<void, std::string> deliver(const DeliveryTarget& target, NotificationKind kind,
                                  std::string_view title, std::string_view body,
                                  const std::optional<std::string>& sender);

// {"app":"Quorvix","message":…,"sender":… (only with a sender),"timestamp":…,"title":…} and a
// line feed; the time with +00:00.
std::string output_only_line(std::string_view title, std::string_view body,
                             const std::optional<std::string>& sender, models::Instant now);

// "title" or "title (sender)".
std::string toast_summary(std::string_view title, const std::optional<std::string>& sender);

// The log line of a toast: "Showing: \"{title}\\n{body}\"" or "Showing (sender: {sender}): …",
// each text with its control characters escaped and cut at kShowingTextLimit bytes, so a text
// can neither break the record nor forge another.
std::string showing_line(std::string_view title, std::string_view body,
                         const std::optional<std::string>& sender);

// Writes the whole text to `fd` in one write call where the system allows (retrying short
// writes), holding the standard-output lock so lines of different threads never interleave;
// the system's reason on failure.
Result<void, std::string> write_output(int fd, std::string_view text);

}  // namespace qx::notify
