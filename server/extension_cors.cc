/*
 * Limits what requests from moz-extension origins can reach. One predicate,
 * is_restricted_extension_request, serves both phases of the hook: before routing, a restricted
 * request is sent to a fallback route that answers 403, and afterwards the CORS headers are
 * removed from its response. Preflights skip the first phase and are refused by the second alone.
 * The predicate refuses by default and lets through only the shapes it names.
 */
#include <array>

#include "models/json/messages.h"
#include "platform/log.h"
#include "server/guard_routes.h"
#include "server/guards.h"
#include "server/http/headers.h"
#include "server/http_error.h"

namespace qx::server {

namespace {
constexpr std::string_view kExtensionCorsTarget = "qx_server::endpoints::extension_cors";
constexpr std::string_view kExtensionCorsPath = "/extension_cors_fairing";
constexpr std::string_view kWebWatcher = "qx-watcher-web-";

constexpr std::array<std::string_view, 6> kCorsHeaders = {
    "Access-Control-Allow-Origin",   "Access-Control-Allow-Methods",
    "Access-Control-Allow-Headers",  "Access-Control-Allow-Credentials",
    "Access-Control-Expose-Headers", "Access-Control-Max-Age",
};

constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && http::iequals(text.substr(0, prefix.size()), prefix);
}

class ExtensionCorsScope final : public http::Hook {
 public:
  explicit ExtensionCorsScope(std::optional<OriginPatterns> patterns)
      : patterns_(std::move(patterns)) {}
  std::string_view name() const override { return "ExtensionCorsScope"; }

  Result<void, std::string> on_launch(http::App& app) override {
    return app.mount(detail::fallback_route(
        "extension_cors_fairing", std::string(kExtensionCorsPath), 403,
        "This endpoint is not available to browser extension origins. Add the origin to "
        "'cors_regex' in config.toml to allow it."));
  }

  void on_request(http::Request& request) const override {
    // A preflight keeps its path; on_response takes the permission out of its answer instead.
    if (request.method() == "OPTIONS") return;
    if (!is_restricted_extension_request(patterns_ ? &*patterns_ : nullptr, request)) return;
    // The Origin header can be dereferenced because a request without one is never restricted.
    log::debug(kExtensionCorsTarget, "Blocking extension origin {} from {}",
               models::json::debug_quote(*request.header("Origin")), request.target());
    request.reroute(std::string(kExtensionCorsPath));
  }

  // Without these headers the browser does not let the extension read the response or go on after
  // a preflight. Hooks run in the order of attachment, so this one must be attached after the hook
  // that adds them.
  void on_response(const http::Request& request, http::Response& response) const override {
    if (!is_restricted_extension_request(patterns_ ? &*patterns_ : nullptr, request)) return;
    for (auto name : kCorsHeaders) response.headers.remove(name);
  }

 private:
  std::optional<OriginPatterns> patterns_;  // Constant after construction
};

}  // namespace

bool is_restricted_extension_request(const OriginPatterns* patterns, const http::Request& request) {
  auto origin = request.header("Origin");
  if (!origin) return false;
  // The prefix has 16 characters and is compared without regard to case; the patterns below get
  // the origin as it was sent.
  if (origin->size() < 16 || !starts_with_ci(*origin, "moz-extension://")) return false;
  if (patterns && patterns->any_match(*origin)) return false;
  std::string_view method = request.method();
  // A preflight is judged by the method it asks for, so that it gets the same verdict as the
  // request that would follow. "post" is mapped to "POST" for the comparisons below; an absent or
  // unknown method is restricted.
  if (method == "OPTIONS") {
    auto asked = request.header("Access-Control-Request-Method");
    if (!asked) return true;
    method = {};
    for (auto m : kMethods) {
      if (http::iequals(m, *asked)) method = m;
    }
    if (method.empty()) return true;
  }
  if (!request.segments()) return true;
  const auto& s = *request.segments();
  bool api0 = s.size() >= 3 && s[0] == "api" && s[1] == "0";
  // Creating a bucket or sending a heartbeat is allowed when the bucket id starts with the watcher
  // prefix: /api/0/buckets/qx-watcher-web-firefox/heartbeat has five segments and passes, while
  // the same path ending in /events is restricted.
  if (method == "POST") {
    bool shape = api0 && s.size() >= 4 && s[2] == "buckets" &&
                 (s.size() == 4 || (s.size() == 5 && s[4] == "heartbeat"));
    return !(shape && s[3].size() >= kWebWatcher.size() && s[3].starts_with(kWebWatcher));
  }
  if (method == "GET") return !(api0 && s.size() == 3 && s[2] == "info");
  // Other methods have no allowed path, so HEAD is restricted even for the info route.
  return true;
}

std::unique_ptr<http::Hook> extension_cors_scope(const std::vector<std::string>& cors_regex) {
  std::optional<OriginPatterns> patterns;
  if (!cors_regex.empty()) {
    auto compiled = OriginPatterns::compile(cors_regex);
    if (compiled) {
      patterns = std::move(*compiled);
    } else {
      log::warn(kExtensionCorsTarget,
                "Invalid cors_regex in config, ignoring for extension scoping: {}",
                compiled.error());
    }
  }
  // An empty list and a failed compile both leave `patterns` unset, which the predicate receives
  // as a null pointer.
  return std::make_unique<ExtensionCorsScope>(std::move(patterns));
}

namespace detail {

http::Route fallback_route(std::string name, std::string path, int status, std::string message) {
  http::Route route;
  route.name = std::move(name);
  route.method = "GET";
  route.base = std::move(path);
  route.path = "/";
  route.exec = http::Exec::kInline;
  // The handler owns its copies of status and message, because it runs long after this call has
  // returned.
  route.handler = [status, message = std::move(message)](http::Context&) -> http::Outcome {
    return HttpErrorJson(status, message);
  };
  return route;
}

}  // namespace detail

}  // namespace qx::server
