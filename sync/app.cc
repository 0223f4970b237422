/*
 * Runs the sync program from its arguments to its exit status. run_program parses the command line
 * and settles the profile, start sets up logging, the sync folder, the port and the client, and
 * dispatch hands over to the chosen command. Errors travel back up as text and are printed once,
 * in run_program. The order matters: the profile picks the log set-up and the default port, and
 * the client must exist before a command runs.
 */
#include "sync/app.h"

#include <stdlib.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "client/lib.h"
#include "models/json/messages.h"
#include "models/json/utf8.h"
#include "platform/log.h"
#include "program/logging.h"
#include "program/profile.h"
#include "sync/cleanup.h"
#include "sync/cli.h"
#include "sync/client_access.h"
#include "sync/daemon.h"
#include "sync/dedupe.h"
#include "sync/server_config.h"
#include "sync/status.h"
#include "sync/sync_wrapper.h"

namespace qx::sync {

namespace {

// Values worked out from options, environment and server config. The profile is filled in by
// run_program; testing and port keep their defaults until start sets them.
struct Settled {
  std::string profile;
  bool testing = false;
  uint16_t port = 5600;
};

// Pulls first and pushes last, so a failed pull means that nothing is pushed.
TextResult<void> sync_simple(LocalServer& server, const SyncCommand& cmd) {
  SyncReport report = SyncReport::begin(SyncMode::kBoth, now_utc());
  // Captures the report by reference, so it logs and saves whatever has been merged by the time it
  // is called, not the state at this point.
  auto finish = [&report] {
    report.finished = now_utc();
    log::info(kFrontTarget, "{}", summary_line(report));
    save_last_report(report);
  };
  if (!cmd.host) {
    log::info(kFrontTarget, "Pulling from all hosts");
    auto pulled = pull_all(server);
    if (!pulled) return Err(pulled.error());
    merge_reports(report, std::move(*pulled));
  } else {
    for (const auto& host : *cmd.host) {
      log::info(kFrontTarget, "Pulling from host: {}", host);
      auto pulled = pull_from_host(host, server);
      if (!pulled) {
        // The failure has to be added before finish() saves the report. With hosts a, b and c and
        // a failure at b, the saved report holds a's result and b's failure; c is not tried.
        add_pull_failure(report, host, pulled.error());
        finish();
        return Err(pulled.error());
      }
      merge_reports(report, std::move(*pulled));
    }
  }
  log::info(kFrontTarget, "Pushing local data");
  auto pushed = push_local(server);
  if (!pushed) {
    add_push_failure(report, pushed.error());
    finish();
    return Err(pushed.error());
  }
  merge_reports(report, std::move(*pushed));
  finish();
  return {};
}

// The scope is built first, so options it rejects end the command before the pass starts. Without
// a mode the pass goes both ways.
TextResult<void> sync_advanced(LocalServer& server, const SyncCommand& cmd) {
  auto scope = build_scope(cmd.pass);
  if (!scope) return Err(scope.error());
  auto report = run_sync_pass(server, *scope, cmd.pass.mode.value_or(SyncMode::kBoth));
  if (!report) return Err(report.error());
  log::info(kFrontTarget, "{}", summary_line(*report));
  save_last_report(*report);
  return {};
}

TextResult<void> dispatch(const Opts& opts, const Settled& s, LocalServer& server) {
  // A local copy, defaulting to the daemon when no command was given. The pointers taken below
  // point into it, so it has to live until the command returns.
  const Subcommand command = opts.command.value_or(DaemonCommand{});
  if (const auto* d = std::get_if<DaemonCommand>(&command)) {
    log::info(kFrontTarget, "Starting daemon...");
    auto mode = choose_daemon_mode(d->pass.mode);
    if (!mode) return Err(mode.error());
    return run_daemon(server, d->pass, *mode);
  }
  if (const auto* c = std::get_if<SyncCommand>(&command)) {
    const PassOptions& p = c->pass;
    // One of these four options is enough to choose the single scoped pass over the pull-then-push
    // run.
    if (p.mode || p.sync_db || p.buckets || p.start_date) return sync_advanced(server, *c);
    return sync_simple(server, *c);
  }
  if (std::holds_alternative<ListCommand>(command)) return list_buckets(server);
  if (const auto* st = std::get_if<StatusCommand>(&command)) {
    // The status is printed before the legacy clean-up, and an error in printing it skips the
    // clean-up.
    if (auto r = print_status(server, opts.host, s.port, s.profile, std::cout); !r) return r;
    if (st->clean_legacy) return clean_legacy(server, st->dry_run, std::cout);
    return {};
  }
  // Dedupe is what remains after the branches above. std::get throws for another alternative, so a
  // new command needs its own branch before this line.
  const auto& dd = std::get<DedupeCommand>(command);
  return run_dedupe(server, dd.bucket, dd.dry_run, std::cout);
}

// Everything after the profile check; the first error ends it.
TextResult<void> start(const Opts& opts, Settled& s) {
  if (auto logging = program::setup_logging(kProgramName, s.profile, opts.verbose); !logging) {
    return Err(logging.error().message);
  }
  log::info(kFrontTarget, "Started qx-sync...");
  if (opts.testing && opts.profile && !opts.profile->empty() && *opts.profile != "testing") {
    log::warn(kFrontTarget, "--testing and --profile {} both given; --profile wins, using '{}'",
              s.profile, s.profile);
  }
  if (s.profile != "default")
    log::info(kFrontTarget, "Running qx-sync with profile '{}'", s.profile);
  if (opts.sync_dir) {
    if (!std::filesystem::path(*opts.sync_dir).is_absolute()) {
      return Err(std::string("Sync dir must be absolute"));
    }
    log::info(kFrontTarget, "Using sync dir: {}", *opts.sync_dir);
    // Only the main thread runs yet (the log outputs start none), so setenv races with no
    // reader of the environment.
    ::setenv("QX_SYNC_DIR", opts.sync_dir->c_str(), 1);
  }
  // Follows the settled profile, not the --testing flag: with --testing and --profile work, the
  // profile wins and this is false.
  s.testing = s.profile == "testing";
  std::optional<std::string> api_key;
  // Only a local host has its server config read, and an error there ends the start even when
  // --port is given. An explicit port still beats the configured one. For another host no API key
  // is set, and the port without --port is 5666 for the testing profile, else 5600.
  if (is_localhost(opts.host)) {
    std::optional<std::filesystem::path> config;
    if (opts.config) config = std::filesystem::path(*opts.config);
    auto endpoint = read_server_config(s.testing, config);
    if (!endpoint) return Err(endpoint.error());
    s.port = opts.port.value_or(endpoint->port);
    api_key = std::move(endpoint->api_key);
    if (api_key) log::info(kFrontTarget, "Using API key from server config for authentication");
  } else {
    s.port = opts.port.value_or(s.testing ? 5666 : 5600);
  }
  // A literal IPv6 address needs brackets in a URL, where its colons would otherwise run into the
  // one before the port.
  auto client =
      client::QxClient::create(bracket_ipv6_host(opts.host), s.port, kProgramName, api_key);
  if (!client) return Err(client.error().text());
  ClientAccess server(*client);
  if (auto r = dispatch(opts, s, server); !r) return r;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return {};
}

}  // namespace

int run_program(const std::vector<std::string>& args) {
  auto parsed = parse_command_line(args);
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::cout << exit->out << std::flush;
    std::cerr << exit->err << std::flush;
    return exit->status;
  }
  const Opts& opts = std::get<Opts>(parsed);
  std::optional<std::string> env_profile;
  // A QX_PROFILE that is not valid UTF-8 is treated as if it were not set.
  if (const char* v = std::getenv("QX_PROFILE"); v != nullptr && models::json::is_valid_utf8(v)) {
    env_profile = v;
  }
  Settled s;
  s.profile = resolve_profile(opts.profile, opts.testing, env_profile);
  // Checked before the name is recorded or reaches the logging set-up. Logging does not exist yet,
  // so the reason goes straight to stderr.
  if (auto reason = program::validate_profile_name(s.profile)) {
    std::cerr << "Invalid profile name: " << *reason << std::endl;
    return 1;
  }
  program::set_profile(s.profile);
  if (auto r = start(opts, s); !r) {
    std::cerr << "Error: " << models::json::debug_quote(r.error()) << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace qx::sync
