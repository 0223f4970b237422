#include "server/endpoints/info.h"

#include "models/bucket.h"
#include "server/app_config.h"
#include "server/identity.h"
#include "server/state.h"

namespace qx::server::endpoints {

http::Outcome server_info(http::Context& ctx) {
  models::Info info;
  info.hostname = get_hostname();
  info.version = get_version();
  info.testing = ctx.state<AppConfig>().testing;
  info.profile = get_profile();
  info.device_id = ctx.state<ServerState>().device_id;
  return http::Response::json(200, info.serialize());
}

}  // namespace qx::server::endpoints
