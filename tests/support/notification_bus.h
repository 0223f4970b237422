// NotificationBus: a private D-Bus session bus (dbus-run-session) with python3-dbusmock's
// notification server on it, for the life of the object; stopped by pid. The recorded Notify
// calls are read back through tests/support/notification_bus.py.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qx::testing {

class NotificationBus {
 public:
  NotificationBus();
  ~NotificationBus();
  NotificationBus(const NotificationBus&) = delete;
  NotificationBus& operator=(const NotificationBus&) = delete;

  bool started() const { return !address_.empty(); }
  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  // The Notify calls so far, in order (see the script for the members).
  std::vector<nlohmann::json> notify_calls() const;
  // Makes the server list exactly these capabilities.
  bool set_capabilities(const std::vector<std::string>& capabilities) const;
  void stop();

 private:
  // Runs the script with `args`; its exit status, standard output in `out`.
  int script(const std::vector<std::string>& args, std::string* out) const;

  TempDir dir_;
  pid_t session_pid_ = -1;  // dbus-run-session
  pid_t mock_pid_ = -1;     // the mock server inside it
  std::string address_;
};

}  // namespace qx::testing
