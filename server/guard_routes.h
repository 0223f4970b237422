// The fallback route of a guard: GET at `path`, answering HttpErrorJson(status, message).
#pragma once

#include <string>

#include "server/http/route.h"

namespace qx::server::detail {

http::Route fallback_route(std::string name, std::string path, int status, std::string message);

}  // namespace qx::server::detail
