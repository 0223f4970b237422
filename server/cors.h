// CORS: the policy of which origins may call the API from a browser (exact origins, origin
// patterns, methods), the hook that enforces it on every request and adds the CORS headers to
// the replies, its error route under "/cors" and the catch-all preflight route. The policy is
// built once from the configuration and shared read-only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "server/env/config.h"
#include "server/http/app.h"
#include "transform/regex.h"

namespace qx::server {

// The one browser extension of the chrome-extension scheme that is always allowed.
inline constexpr std::string_view kExtensionOrigin =
    "chrome-extension://kbmjahgfepndlocikbmjahgfepndloci";

// A set of origin patterns, each searched anywhere in the origin text (unanchored).
class OriginPatterns {
 public:
  static Result<OriginPatterns, std::string> compile(const std::vector<std::string>& patterns);
  bool any_match(std::string_view origin) const;
  bool empty() const { return patterns_.empty(); }

 private:
  std::vector<std::shared_ptr<const transform::Regex>> patterns_;
};

// An origin as scheme://host[:port] with scheme and host in lower case and the default port of
// http and https dropped; nothing when the text is no such origin ("null" included).
std::optional<std::string> normalize_origin(std::string_view origin);

struct CorsPolicy {
  std::vector<std::string> exact;  // normalised origins
  OriginPatterns patterns;
  std::vector<std::string> methods = {"GET", "POST", "DELETE"};

  bool origin_allowed(std::string_view origin) const;
  bool method_allowed(std::string_view method) const;  // without regard to case
};

// The policy of the configuration: the two local origins on the port, then `cors`, then with
// `testing` the two origins on port 27180; patterns: the fixed extension origin,
// "moz-extension://.*", then `cors_regex`, then with `testing` "chrome-extension://.*".
// Error: "Failed to set up CORS: …" naming the entry that is no origin or does not compile.
Result<std::shared_ptr<const CorsPolicy>, std::string> cors_options(const env::QXConfig& config);

// The CORS hook: a request whose Origin is not allowed, or a preflight asking for a method
// that is not allowed, is rerouted to the error route (403); replies to allowed origins get
// Access-Control-Allow-Origin and "Vary: Origin", preflight replies also the allowed methods
// and the asked-for headers. Requests without Origin are untouched. Mounts "/cors/<status>".
std::unique_ptr<http::Hook> cors_hook(std::shared_ptr<const CorsPolicy> policy);

// OPTIONS on any path at the lowest priority: an empty 204 (the hook adds the headers).
http::Route cors_preflight_route();

}  // namespace qx::server
