/*
 * Builds a fresh record for each request from the environment helpers, the program profile and two
 * separate context states, the configuration and the server state, then answers it as JSON.
 */
#include "server/endpoints/info.h"

#include "models/bucket.h"
#include "program/profile.h"
#include "server/env/config.h"
#include "server/env/identity.h"
#include "server/state.h"

namespace qx::server::endpoints {

http::Outcome server_info(http::Context& ctx) {
  models::Info info;
  info.hostname = env::get_hostname();
  info.version = env::get_version();
  info.testing = ctx.state<env::QXConfig>().testing;
  info.profile = program::get_profile();
  info.device_id = ctx.state<ServerState>().device_id;
  return http::Response::json(200, info.serialize());
}

}  // namespace qx::server::endpoints
