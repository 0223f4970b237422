// The route table of the server: every route in mounting order, base by base. A row without
// a handler is a route whose resource is not part of this build yet; it is not mounted.
//
// A REST handler is `http::Outcome name(http::Context& ctx)`: it reads its parameters
// (ctx.param<std::string>("bucket_id"), ctx.optional<uint64_t>("limit")), its JSON body
// (ApiJson<T>::from(ctx)) and the state (ctx.state<ServerState>()), and returns a response
// (http::Response::json, http::Response::empty) or an error (HttpErrorJson, or
// HttpErrorJson::from a DatastoreError). Rows run on the handler pool unless marked inline.
#pragma once

#include <vector>

#include "server/http/route.h"

namespace qx::server {

std::vector<http::Route> route_table();

}  // namespace qx::server
