/*
 * Turns a notification kind into its fixed name through a switch over the enumerators.
 */
#include "notify/notification.h"

namespace qx::notify {

std::string_view kind_name(NotificationKind kind) {
  switch (kind) {
    case NotificationKind::kThreshold:
      return "threshold";
    case NotificationKind::kCheckin:
      return "checkin";
    case NotificationKind::kProductivityScore:
      return "productivity_score";
    case NotificationKind::kNewDay:
      return "new_day";
    case NotificationKind::kServerStatus:
      return "server_status";
    case NotificationKind::kExternal:
      return "external";
  }
  // Reached only by a value outside the enumerators, which then counts as a check-in.
  return "checkin";
}

}  // namespace qx::notify
