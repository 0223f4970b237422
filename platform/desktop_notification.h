// Desktop notifications: the freedesktop notification service on the D-Bus session bus, through
// libnotify. A notification carries only an application name, a summary, a body and a display
// time-out (no icon, sound or actions). Calls are serialised; any thread may call.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace qx::platform {

struct DesktopNotification {
  std::string_view app_name;  // the first call's name is the process's for good
  std::string_view summary;   // plain text by the protocol
  std::string_view body;
  int timeout_ms = 5000;
};

// Shows the notification and returns once the notification server took it. When the server
// lists "body-markup", the body goes with '&', '<' and '>' escaped, so its text is shown as
// written and can open no link and load no image. No session bus or no notification server is
// an error (the bus's text); nothing is shown then.
Result<void, std::string> show_desktop_notification(const DesktopNotification& notification);

// The body as the markup form shows it literally: '&' '<' '>' as entities.
std::string escape_notification_markup(std::string_view text);

}  // namespace qx::platform
