// build_server: the HTTP application of the server, assembled from its state and
// configuration and ready to launch: the four request hooks in the order CORS,
// ExtensionCorsScope, HostCheck, ApiKeyCheck, the managed state, the route table, the
// catch-all preflight route, the /api catchers and the custom static folders.
#pragma once

#include <memory>
#include <string>

#include "platform/result.h"
#include "server/app_config.h"
#include "server/http/app.h"
#include "server/state.h"

namespace qx::server {

// The framework settings of the configuration: the listen address (an IP address literal) and
// port, the "json" and "data-form" limits of 1,000,000,000 bytes, debug records when testing.
// Error: a text naming an address that is no IP address literal.
Result<http::Settings, std::string> server_settings(const AppConfig& config);

// Errors (each ends the start-up): the CORS set-up, the listen address, a custom static
// folder that is not a directory ("FileServer path '{}' is not a directory."), a custom static
// name that gives no valid mount base.
Result<std::unique_ptr<http::App>, std::string> build_server(std::shared_ptr<ServerState> state,
                                                             AppConfig config);

}  // namespace qx::server
