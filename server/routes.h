// The route table of the server: every route in mounting order, base by base. A row without
// a handler is a route whose resource is not part of this build yet; it is not mounted.
#pragma once

#include <vector>

#include "server/http/route.h"

namespace qx::server {

std::vector<http::Route> route_table();

}  // namespace qx::server
