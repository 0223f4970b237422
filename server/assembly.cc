/*
 * Builds the HTTP application in one pass: it derives what the parts need from the configuration,
 * creates the app, attaches hooks, hands over shared state, then mounts routes. CORS and
 * server-setting errors are found before the app exists; a failed mount drops the half-built app
 * and returns the error.
 */
#include "server/assembly.h"

#include "platform/log.h"
#include "server/api_json.h"
#include "server/cors.h"
#include "server/guards.h"
#include "server/http/file_server.h"
#include "server/routes.h"

namespace qx::server {

namespace {
constexpr std::string_view kAssemblyTarget = "qx_server::endpoints";
}  // namespace

http::Settings http_settings(const env::ServerSettings& s) {
  http::Settings out;
  out.address = s.address.to_string();
  out.port = s.port;
  out.limits.by_name = {{"json", s.limits.json},      {"data-form", s.limits.data_form},
                        {"form", s.limits.form},      {"file", s.limits.file},
                        {"string", s.limits.string},  {"bytes", s.limits.bytes},
                        {"msgpack", s.limits.msgpack}};
  out.keep_alive = s.keep_alive;
  out.grace = s.shutdown_grace;
  out.mercy = s.shutdown_mercy;
  out.log_debug = s.log_level == env::FrameworkLogLevel::kDebug;
  out.default_headers = s.default_headers;
  return out;
}

Result<std::unique_ptr<http::App>, std::string> build_server(std::shared_ptr<ServerState> state,
                                                             env::QXConfig config) {
  log::info(kAssemblyTarget, "Starting qx-server-core at {}:{}", config.address, config.port);
  auto policy = cors_options(config);
  if (!policy) return Err(policy.error());
  auto scope = extension_cors_scope(config.cors_regex);
  bool check_host = host_check_enabled(config.address);
  auto key = api_key_from(config.auth.api_key);
  // A copy, since `config` is moved into the managed state below and the folders are mounted after
  // that.
  auto custom_static = config.custom_static;
  auto settings = env::server_settings(config);
  if (!settings) return Err(settings.error());

  auto app = std::make_unique<http::App>(http_settings(*settings));
  // The order matters: a request that the CORS hook has rerouted to /cors/403 is no longer under
  // /api when the key check sees it.
  app->attach(cors_hook(*policy));
  app->attach(std::move(scope));
  app->attach(host_check(check_host));
  app->attach(api_key_check(std::move(key)));

  // cors_options created the object non-const, so casting const away is defined. The hook shares
  // this same policy and only reads it.
  app->manage(std::const_pointer_cast<CorsPolicy>(*policy));
  app->manage(std::move(state));
  app->manage(std::make_shared<env::QXConfig>(std::move(config)));

  for (auto& route : route_table()) {
    // A table entry may have no handler; it is skipped rather than mounted.
    if (!route.handler) continue;
    if (auto r = app->mount(std::move(route)); !r) return Err(r.error());
  }
  if (auto r = app->mount(cors_preflight_route()); !r) return Err(r.error());
  register_api_catchers(*app);

  for (const auto& [name, folder] : custom_static) {
    log::info(kAssemblyTarget, "Serving /pages/{} custom static directory from {}", name, folder);
    // The name becomes part of the mount base: "docs" is served at /pages/docs. One bad folder
    // ends the start-up.
    auto route = http::file_server(folder, "/pages/" + name, 10);
    if (!route) {
      log::error(kAssemblyTarget, "{}", route.error());
      log::warn(kAssemblyTarget, "Aborting early to prevent inevitable handler error.");
      return Err(route.error());
    }
    if (auto r = app->mount(std::move(*route)); !r) return Err(r.error());
  }
  return app;
}

}  // namespace qx::server
