/*
 * Shows a notification through libnotify, initialising the library on first use. One mutex is held
 * from the initialisation check to the end of the call, so calls run one after another. The body's
 * form depends on what the server reports on each call.
 */
#include "platform/desktop_notification.h"

#include <libnotify/notify.h>

#include <string>

#include "platform/mutex.h"

namespace qx::platform {
namespace {

Mutex& delivery_mutex() {
  // Process-wide and never destroyed: a detached thread may still be showing at exit.
  static auto* mu = new Mutex;
  return *mu;
}

// The caller owns the list and its strings, so both are freed here. An empty list gives false, and
// the body then goes out unescaped.
bool server_has_body_markup() {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") found = true;
  }
  g_list_free_full(caps, g_free);
  return found;
}

}  // namespace

// One pass over the input never escapes its own output: "a<b&c" becomes "a&lt;b&amp;c".
std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Result<void, std::string> show_desktop_notification(const DesktopNotification& notification) {
  MutexLock lock(delivery_mutex());
  if (!notify_is_initted()) {
    std::string name(notification.app_name);
    if (!notify_init(name.c_str())) return Err(std::string("Failed to initialise libnotify"));
  }
  // The views need not end in a null character, which the C functions require, hence the copies.
  const std::string summary(notification.summary);
  const std::string body = server_has_body_markup() ? escape_notification_markup(notification.body)
                                                    : std::string(notification.body);
  NotifyNotification* n = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
  if (n == nullptr) return Err(std::string("Failed to create the notification"));
  notify_notification_set_timeout(n, notification.timeout_ms);
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) {
    // The message belongs to `error`, so it is copied before that is freed.
    std::string text = error != nullptr ? error->message : "the notification was not shown";
    if (error != nullptr) g_error_free(error);
    return Err(std::move(text));
  }
  return {};
}

}  // namespace qx::platform
