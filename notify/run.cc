/*
 * Takes the notifier from parsed options to a running subcommand. run loads the local
 * configuration, connects to the server and lets the server's setting replace the local one. Only
 * then does it fill the process-wide client, host name and enabled flag, which the service and the
 * check-ins read. The order matters: the subcommands rely on that state being set, and a disabled
 * configuration ends the run before any of it is.
 */
#include "notify/run.h"

#include <fmt/format.h>

#include "notify/logging.h"
#include "notify/process_state.h"
#include "notify/producers.h"
#include "notify/start_service.h"
#include "platform/known_folders.h"
#include "platform/log.h"
#include "platform/termination_signals.h"

namespace qx::notify {
namespace {

constexpr int kStartupAttempts = 5;

// With no subcommand the program runs as start, so this is false; checkin-detailed counts as a
// check-in.
bool is_checkin(const Cli& cli) {
  return cli.command && cli.command->kind != NotifyCommand::Kind::kStart;
}

}  // namespace

uint16_t choose_port(const Cli& cli) {
  if (cli.port) return *cli.port;
  if (cli.testing || (is_checkin(cli) && cli.command->testing)) return 5666;
  return 5600;
}

Result<void, std::string> wait_for_server(const client::NotifyClient& client,
                                          const std::function<void(std::chrono::seconds)>& sleep) {
  std::chrono::seconds pause{1};
  for (int attempt = 1;; ++attempt) {
    auto info = client.get_info();
    if (info) return {};
    const std::string why = client::error_text(info.error());
    // The fifth failure returns before sleeping, so the pauses add up to 1 + 2 + 4 + 8 = 15 s at
    // most, besides the time of the calls themselves.
    if (attempt == kStartupAttempts) {
      return Err(fmt::format("Quorvix server unavailable after {} startup attempts: {}",
                             kStartupAttempts, why));
    }
    log::warn(kNotifyTarget, "Quorvix server not ready (attempt {}/{}): {}; retrying in {}s",
              attempt, kStartupAttempts, why, pause.count());
    sleep(pause);
    pause *= 2;
  }
}

NotificationConfig apply_server_setting(const client::NotifyClient& client,
                                        NotificationConfig local) {
  auto setting = client.get_setting("qx-notify");
  if (!setting) {
    // An answer with an error status (a server that wants an API key) is worth a warning: the
    // server has settings that this run cannot read.
    if (setting.error().is_status()) {
      log::warn(kNotifyTarget, "No qx-notify config on server (using local TOML): {}",
                client::error_text(setting.error()));
    } else {
      log::debug(kNotifyTarget, "No qx-notify config on server (using local TOML): {}",
                 client::error_text(setting.error()));
    }
    return local;
  }
  if (setting->is_null()) {
    log::debug(kNotifyTarget, "No qx-notify config on server (using local TOML)");
    return local;
  }
  // A readable server record replaces the local one as a whole; the two are not merged field by
  // field here.
  auto server = config_from_json(*setting);
  if (!server) {
    log::warn(kNotifyTarget,
              "Server qx-notify config is malformed, falling back to local config: {}",
              server.error());
    return local;
  }
  log::info(kNotifyTarget, "Loaded configuration from Quorvix settings API (overrides local TOML)");
  return std::move(*server);
}

Result<void, std::string> run(const Cli& cli) {
  // Set first, as every later delivery picks its form, toast or JSON line, by this flag.
  output_only_mode.store(cli.output_only);
  const uint16_t port = choose_port(cli);
  auto local = load_config_file(config_file_path(cli.config));
  if (!local) return Err(local.error());

  const bool checkin = is_checkin(cli);
  auto made = client::NotifyClient::create(port, checkin ? "qx-notify-checkin" : "qx-notify");
  if (!made) return Err(fmt::format("Failed to create client: {}", made.error().message));

  if (checkin) {
    // A check-in asks once and fails at once with the client's text; only start waits through the
    // retries.
    if (auto info = made->get_info(); !info) return Err(client::error_text(info.error()));
  } else if (auto up = wait_for_server(
                 *made, [](std::chrono::seconds s) { platform::sleep_or_terminate(s); });
             !up) {
    return Err(up.error());
  }

  // The setting is read through made, so this has to come before the client is moved into
  // QX_CLIENT below.
  NotificationConfig config = apply_server_setting(*made, std::move(*local));
  if (!config.enabled) {
    log::info(kNotifyTarget,
              "Notifications disabled; set enabled = true in qx-notify settings to opt in");
    return {};
  }

  std::string hostname = platform::host_name();
  // start_service ends the process when QX_CLIENT is empty, and both queue_notification and
  // show_notification drop everything while notifications_enabled is false, so all three are set
  // before the dispatch.
  QX_CLIENT.set(std::move(*made));
  service_hostname.set(hostname);
  notifications_enabled.store(true);

  if (!cli.command || cli.command->kind == NotifyCommand::Kind::kStart) {
    return start_service(std::move(hostname), std::move(config));
  }
  if (cli.command->kind == NotifyCommand::Kind::kCheckin) {
    return send_checkin("Time today", std::nullopt);
  }
  return send_detailed_checkin();
}

}  // namespace qx::notify
