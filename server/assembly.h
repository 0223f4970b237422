// build_server: the HTTP application of the server, assembled from its state and
// configuration and ready to launch: the four request hooks in the order CORS,
// ExtensionCorsScope, HostCheck, ApiKeyCheck, the managed state, the route table, the
// catch-all preflight route, the /api catchers and the custom static folders.
#pragma once

#include <memory>
#include <string>

#include "platform/result.h"
#include "server/env/config.h"
#include "server/env/server_settings.h"
#include "server/http/app.h"
#include "server/state.h"

namespace qx::server {

// The framework's settings from the web server settings of the configuration.
http::Settings http_settings(const env::ServerSettings& settings);

// Errors (each ends the start-up): the CORS set-up, the listen address, a custom static
// folder that is not a directory ("FileServer path '{}' is not a directory."), a custom static
// name that gives no valid mount base.
Result<std::unique_ptr<http::App>, std::string> build_server(std::shared_ptr<ServerState> state,
                                                             env::QXConfig config);

}  // namespace qx::server
