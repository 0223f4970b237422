#include "server/entry.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "datastore/datastore.h"
#include "datastore/start_settings.h"
#include "models/json/messages.h"
#include "models/json/utf8.h"
#include "platform/exit_deadline.h"
#include "platform/log.h"
#include "program/fatal.h"
#include "program/logging.h"
#include "program/profile.h"
#include "server/assembly.h"
#include "server/data_location/db_path.h"
#include "server/env/config.h"
#include "server/env/device_id.h"
#include "server/env/encryption.h"
#include "server/env/probe.h"
#include "server/http/server.h"
#include "server/state.h"
#include "server/webui.h"

namespace qx::server {

namespace {
constexpr std::string_view kEntryTarget = "qx_server";
// How long the store worker polls for the next request before it sleeps, once requests come
// within that time of each other: one client sending one request after another (its round trip
// and the HTTP work take well under it), or many at once, then reach a worker that is awake, and
// callers that find it awake poll for their reply, so that a request wakes no thread. At a
// watcher's pace it does not poll, so the idle server stays asleep (bench/rest_bench.sh,
// bench/http_bench.sh).
constexpr std::chrono::microseconds kStoreWorkerSpin{300};

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !models::json::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string quoted_path(std::string_view path) { return models::json::debug_quote(path); }

std::string webpath_text(const std::optional<std::filesystem::path>& webpath) {
  return webpath ? "Some(" + quoted_path(webpath->string()) + ")" : "None";
}

// The readers beside the writer, each with its own thread and connection, so that reads from
// many connections at once do not queue on one: at 12 connections, twelve read a whole day
// about 1.6 times as fast as six (bench/rest_bench.sh). Each holds a connection's page cache
// once it has read; a single client's reads keep to the first.
constexpr unsigned kMaxReaders = 12;

// Opened beside the writer, so that their ranged reads use the writer's longest-event bounds;
// as many as kMaxReaders and the hardware threads allow. None when the first cannot be opened
// (no WAL): every read then goes to the writer.
std::vector<datastore::Datastore> open_readers(const datastore::Datastore& store) {
  const unsigned wanted = std::clamp(std::thread::hardware_concurrency(), 1U, kMaxReaders);
  std::vector<datastore::Datastore> readers;
  for (unsigned i = 0; i < wanted; ++i) {
    auto reader = store.open_reader(kStoreWorkerSpin);
    if (!reader) {
      log::warn(kEntryTarget, "Could not open a read-only datastore for queries, using {}: {}",
                readers.empty() ? "the writer" : "fewer readers", reader.error().debug());
      break;
    }
    readers.push_back(std::move(*reader));
  }
  return readers;
}

// How long the shut-down waits for the store's final commit and checkpoint.
constexpr std::chrono::seconds kStoreCloseLimit{10};

// Closes the store (it commits and checkpoints). A disk that hangs must not keep the process
// past its shut-down: after kStoreCloseLimit it ends with status 1, and what the store had
// committed stays in its write-ahead log.
void close_store(const datastore::Datastore& store) {
  platform::ExitDeadline deadline(kStoreCloseLimit, 1, [] {
    log::error(kEntryTarget, "The database did not close within {}s; exiting without it",
               kStoreCloseLimit.count());
  });
  store.close();
}

// A fatal stop once the store is open: the store commits and checkpoints first.
[[noreturn]] void stop_after_open(const datastore::Datastore& store, std::string_view message) {
  close_store(store);
  program::fatal_stop(message);
}

// The HTTP application failed to start or failed while serving.
int fail_serving(const datastore::Datastore& store, std::string_view message) {
  close_store(store);
  std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}
}  // namespace

ProfileChoice resolve_profile(const env::Opts& opts, std::optional<std::string> qx_profile) {
  if (opts.profile) {
    ProfileChoice choice{*opts.profile, std::nullopt};
    if (opts.testing && *opts.profile != "testing") {
      choice.warning = "--testing and --profile " + *opts.profile +
                       " both given; --profile wins, using '" + *opts.profile + "'";
    }
    return choice;
  }
  if (qx_profile && !qx_profile->empty()) return {std::move(*qx_profile), std::nullopt};
  return {opts.testing ? "testing" : "default", std::nullopt};
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::map<std::string, std::string> parse_custom_static(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(pos, comma - pos);
    pos = comma + 1;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view folder = piece.substr(eq + 1);
    folder = folder.substr(0, folder.find('='));
    out[std::string(piece.substr(0, eq))] = std::string(folder);
  }
  return out;
}

datastore::LegacyImportOptions legacy_import_options(const env::Opts& opts,
                                                     std::string_view profile, bool pending) {
  datastore::LegacyImportOptions legacy;
  legacy.legacy_dbpath = opts.legacy_dbpath;
  if (!opts.dbpath && profile == "default") {
    if (pending && !opts.no_legacy_import) {
      log::info(kEntryTarget,
                "Database was migrated from the v0.14.0 location; running the Python qx-server "
                "import that v0.14.0 skipped (if a Python database exists)");
    }
    legacy.legacy_import_enabled = !opts.no_legacy_import;
    legacy.force_legacy_import = pending || opts.import_legacy;
  } else {
    legacy.legacy_import_enabled = opts.import_legacy && !opts.no_legacy_import;
    legacy.force_legacy_import = opts.import_legacy;
  }
  if (opts.dbpath && !opts.import_legacy) {
    log::info(kEntryTarget,
              "Since custom dbpath is set, --no-legacy-import is implied (pass --import-legacy to "
              "run it anyway)");
  }
  return legacy;
}

int run_server(int argc, char** argv) {
  env::Opts opts = env::parse_command_line_or_exit(argc, argv);          // 1
  ProfileChoice choice = resolve_profile(opts, env_text("QX_PROFILE"));  // 2
  const std::string& profile = choice.profile;
  if (auto reason = program::validate_profile_name(profile)) {  // 3
    program::fatal_stop("Invalid profile name: " + *reason);
  }
  program::set_profile(profile);  // 4
  if (auto logging = program::setup_logging("qx-server-core", profile, opts.verbose);
      !logging) {  // 5
    program::fatal_stop("Failed to setup logging: " + logging.error().message);
  }
  if (choice.warning) log::warn(kEntryTarget, "{}", *choice.warning);

  if (profile != "default")
    log::info(kEntryTarget, "Running server with profile '{}'", profile);  // 6
  auto loaded = env::load_config(profile, opts.config);
  if (!loaded) program::fatal_stop(loaded.error().message);
  env::QXConfig config = std::move(*loaded);
  if (opts.host) config.address = *opts.host;  // 7
  if (opts.port) {                             // 8
    auto port = parse_port(*opts.port);
    if (!port) program::fatal_stop("Invalid port number: " + quoted_path(*opts.port));
    config.port = *port;
  }
  if (opts.custom_static) {  // 9
    for (auto& [name, folder] : parse_custom_static(*opts.custom_static)) {
      config.custom_static[name] = folder;
    }
    auto entries = config.custom_static;
    for (const auto& [name, folder] : entries) {
      std::error_code ec;
      if (!std::filesystem::exists(folder, ec) || ec) {
        log::error(kEntryTarget, "custom_static path for {} does not exist ({})", name, folder);
        config.custom_static.erase(name);
      }
    }
  }

  auto probe = env::probe_running_server(config.address, config.port);  // 10
  if (probe.kind == env::ProbeOutcome::Kind::kServerRunning) {
    log::error(kEntryTarget, "{}", probe.message);
    return 1;
  }
  if (probe.kind == env::ProbeOutcome::Kind::kPortInUse) {
    log::error(kEntryTarget, "{}", env::port_in_use_message(config.port));
    return 1;
  }

  std::string db_path;  // 11
  if (opts.dbpath) {
    db_path = *opts.dbpath;
  } else if (auto resolved =
                 data_location::resolve_db_path(profile)) {  // after any pending recovery
    db_path = resolved->string();
  } else {
    program::fatal_stop("Failed to get db path");
  }
  log::info(kEntryTarget, "Using DB at path {}", quoted_path(db_path));

  std::optional<std::filesystem::path> asset_path;  // 12
  if (opts.webpath) asset_path = *opts.webpath;
  log::info(kEntryTarget, "Using qx-webui assets at path {}", webpath_text(asset_path));

  // 13. A history recovery after a migration into the default root leaves the import owed.
  const bool pending = !opts.dbpath && profile == program::kDefaultProfile &&
                       data_location::windows_python_recovery_state();
  auto legacy = legacy_import_options(opts, profile, pending);
  std::string device_id = opts.device_id ? *opts.device_id : env::load_device_id();  // 14
  if (auto refusal = env::encrypted_store_refusal()) program::fatal_stop(*refusal);  // 15

  datastore::StartSettings store_settings;  // 16
  store_settings.mode = datastore::OpenMode::kFile;
  store_settings.path = db_path;
  store_settings.legacy = std::move(legacy);
  store_settings.spin = kStoreWorkerSpin;
  auto store = datastore::Datastore::start(std::move(store_settings));
  if (auto buckets = store.call(datastore::request::GetBuckets{}); !buckets) {
    log::warn(kEntryTarget, "Datastore initialization failed: {}", buckets.error().debug());
  }
  std::vector<datastore::Datastore> readers = open_readers(store);  // 17
  if (!has_index_html(asset_path)) {                                // 18
    log::warn(
        kEntryTarget,
        "No qx-webui index.html found (checked --webpath {} and the embedded bundle); the API "
        "works, but / will show a 'web UI missing' page. Rebuild with QX_WEBUI_DIR set or "
        "pass --webpath.",
        webpath_text(asset_path));
  }

  auto state = std::make_shared<ServerState>(store, asset_path, std::move(device_id));  // 19
  state->readers = ReaderPool(std::move(readers));
  state->query_timeout = config.query_timeout_secs == 0
                             ? std::nullopt
                             : std::optional<std::chrono::nanoseconds>(
                                   std::chrono::seconds(config.query_timeout_secs));
  state->cache_enabled = config.query_cache;
  if (!state->readers.empty()) state->result_cache->enable_flush_tracking();

  auto app = build_server(std::move(state), std::move(config));  // 20
  if (!app) stop_after_open(store, app.error());
  if (auto launched = (*app)->launch(); !launched) return fail_serving(store, launched.error());
  auto server = http::Server::bind(**app);
  if (!server) return fail_serving(store, server.error());
  bool finished = (*server)->run();
  close_store(store);  // 21
  if (!finished) {
    // A handler still runs and uses the application: end without destroying it.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace qx::server
