// What the service delivers: the six kinds of notification in their fixed order, their names
// (which key the delivery counters), and the message that producers put on the queue.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qx::notify {

enum class NotificationKind {
  kThreshold,
  kCheckin,
  kProductivityScore,
  kNewDay,
  kServerStatus,
  kExternal
};

inline constexpr std::array<NotificationKind, 6> kNotificationKinds = {
    NotificationKind::kThreshold,         NotificationKind::kCheckin,
    NotificationKind::kProductivityScore, NotificationKind::kNewDay,
    NotificationKind::kServerStatus,      NotificationKind::kExternal};

// "threshold", "checkin", "productivity_score", "new_day", "server_status", "external".
std::string_view kind_name(NotificationKind kind);

struct NotificationMessage {
  NotificationKind kind = NotificationKind::kCheckin;
  std::string title;
  std::string body;
  std::optional<std::string> sender;  // only the local notify endpoint names one
};

}  // namespace qx::notify
