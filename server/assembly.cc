#include "server/assembly.h"

#include <arpa/inet.h>

#include "platform/log.h"
#include "server/api_json.h"
#include "server/cors.h"
#include "server/guards.h"
#include "server/http/file_server.h"
#include "server/routes.h"

namespace qx::server {

namespace {
constexpr std::string_view kTarget = "qx_server::endpoints";

bool is_ip_literal(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}
}  // namespace

Result<http::Settings, std::string> server_settings(const AppConfig& config) {
  http::Settings s;
  s.log_debug = config.testing;
  s.limits.by_name["json"] = 1'000'000'000;
  s.limits.by_name["data-form"] = 1'000'000'000;
  if (!is_ip_literal(config.address)) {
    return Err("The configured address '" + config.address + "' is not an IP address");
  }
  s.address = config.address;
  s.port = config.port;
  return s;
}

Result<std::unique_ptr<http::App>, std::string> build_server(std::shared_ptr<ServerState> state,
                                                             AppConfig config) {
  log::info(kTarget, "Starting qx-server-core at {}:{}", config.address, config.port);
  auto policy = cors_options(config);
  if (!policy) return Err(policy.error());
  auto scope = extension_cors_scope(config.cors_regex);
  bool check_host = host_check_enabled(config.address);
  auto key = api_key_from(config.api_key);
  auto custom_static = config.custom_static;
  auto settings = server_settings(config);
  if (!settings) return Err(settings.error());

  auto app = std::make_unique<http::App>(std::move(*settings));
  app->attach(cors_hook(*policy));
  app->attach(std::move(scope));
  app->attach(host_check(check_host));
  app->attach(api_key_check(std::move(key)));

  app->manage(std::const_pointer_cast<CorsPolicy>(*policy));
  app->manage(std::move(state));
  app->manage(std::make_shared<AppConfig>(std::move(config)));

  for (auto& route : route_table()) {
    if (!route.handler) continue;
    if (auto r = app->mount(std::move(route)); !r) return Err(r.error());
  }
  if (auto r = app->mount(cors_preflight_route()); !r) return Err(r.error());
  register_api_catchers(*app);

  for (const auto& [name, folder] : custom_static) {
    log::info(kTarget, "Serving /pages/{} custom static directory from {}", name, folder);
    auto route = http::file_server(folder, "/pages/" + name, 10);
    if (!route) {
      log::error(kTarget, "{}", route.error());
      log::warn(kTarget, "Aborting early to prevent inevitable handler error.");
      return Err(route.error());
    }
    if (auto r = app->mount(std::move(*route)); !r) return Err(r.error());
  }
  return app;
}

}  // namespace qx::server
