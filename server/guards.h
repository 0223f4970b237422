// The request guards after CORS, as hook objects: ExtensionCorsScope (browser-extension
// origins of the moz-extension scheme reach only the info route and their own web-watcher
// buckets), HostCheck (a loopback server refuses Host headers that do not name the local
// machine) and ApiKeyCheck (a configured bearer key is required under /api). None answers a
// request: each reroutes a refused one to its fallback route, mounted at launch, which answers
// with the JSON error shape. Immutable after construction; thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/cors.h"
#include "server/env/config.h"
#include "server/http/app.h"

namespace qx::server {

// Whether the request comes from a moz-extension origin that `patterns` does not exempt and
// asks for something outside the extension scope.
bool is_restricted_extension_request(const OriginPatterns* patterns, const http::Request& request);

// From `cors_regex`; a list that does not compile logs a warning and exempts no origin.
std::unique_ptr<http::Hook> extension_cors_scope(const std::vector<std::string>& cors_regex);

// On when the listen address is "127.0.0.1", "localhost" or "::1". Allowed Host values:
// 127.0.0.1, localhost and [::1], each with or without ":port".
bool host_check_enabled(std::string_view address);
bool host_allowed(std::string_view host_header);
std::unique_ptr<http::Hook> host_check(bool on);

// The key of `api_key`: absent or empty gives none (empty logs a warning).
std::optional<std::string> api_key_from(const std::optional<std::string>& configured);
// Whether an Authorization value carries "Bearer " and exactly the key (constant-time in the
// key's bytes once the lengths agree).
bool bearer_matches(std::optional<std::string_view> authorization, std::string_view key);
std::unique_ptr<http::Hook> api_key_check(std::optional<std::string> key);

}  // namespace qx::server
