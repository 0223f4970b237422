// server_info: GET /api/0/info, the server's self-description. Never touches the store.
#pragma once

#include "server/http/route.h"

namespace qx::server::endpoints {

// 200 with the compact JSON of Info: hostname, version, testing (of the configuration),
// profile and the state's device id.
http::Outcome server_info(http::Context& ctx);

}  // namespace qx::server::endpoints
