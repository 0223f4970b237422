// `run`: the notifier after the command line and logging are set up. Settles the output mode,
// the port, the configuration (the local file, then the server's "qx-notify" setting), the
// client, the server's presence, the opt-in gate, the host name and the process state, then
// dispatches the subcommand. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "notify/cli.h"
#include "notify/client/notify_client.h"
#include "notify/config.h"
#include "platform/result.h"

namespace qx::notify {

// Success when the subcommand finished (for start: a clean shut-down), when notifications are
// disabled, or when a check-in had nothing to send; every fatal case as its error text.
Result<void, std::string> run(const Cli& cli);

// The server port: --port, else 5666 for the testing profile (the program's --testing, or a
// check-in's own), else 5600.
uint16_t choose_port(const Cli& cli);

// The retries of `start`: up to five get_info calls, pausing 1, 2, 4 and 8 s (through `sleep`)
// with a warning before each retry. "Quorvix server unavailable after 5 startup attempts: {}"
// after the fifth failure.
Result<void, std::string> wait_for_server(const client::NotifyClient& client,
                                          const std::function<void(std::chrono::seconds)>& sleep);

// The configuration after the server's "qx-notify" setting: the setting's record when it reads
// as one, else `local` (a failed call or a malformed value logged).
NotificationConfig apply_server_setting(const client::NotifyClient& client,
                                        NotificationConfig local);

}  // namespace qx::notify
