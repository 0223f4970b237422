/*
 * Decides which browser origins may use the API and applies that decision to each request. At
 * start-up the configuration becomes a policy of normalised exact origins and compiled patterns,
 * which the hook then only reads. On a request the hook sends disallowed origins to a 403 route;
 * on the response it checks the origin again, since no verdict is stored between the two.
 * Preflights without a route of their own end in a catch-all 204.
 */
#include "server/cors.h"

#include <algorithm>

#include "server/http/headers.h"

namespace qx::server {

namespace {

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An OPTIONS request without Access-Control-Request-Method is an ordinary request, not a
// preflight.
bool is_preflight(const http::Request& request) {
  return request.method() == "OPTIONS" && request.header("Access-Control-Request-Method");
}

// Recognises a request that on_request sent to /cors/403 by its first segment, so that its reply
// gets no CORS headers.
bool rerouted_to_error(const http::Request& request) {
  const auto& segs = request.segments();
  return segs && !segs->empty() && (*segs)[0] == "cors";
}

// "a, b ,c" as "a, b, c".
std::string joined_list(std::string_view value) {
  std::string out;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    // Without a comma `item` is all that is left, and the emptied `value` ends the loop.
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Drops empty items: "a,,b" gives "a, b", and "," gives an empty string.
    if (item.empty()) continue;
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

class CorsHook final : public http::Hook {
 public:
  explicit CorsHook(std::shared_ptr<const CorsPolicy> policy) : policy_(std::move(policy)) {}
  std::string_view name() const override { return "CORS"; }

  Result<void, std::string> on_launch(http::App& app) override {
    auto handler = [](http::Context& ctx) -> http::Outcome {
      auto status = ctx.param<uint64_t>("status");
      // The status comes from the path, so a value outside 400 to 599 is replaced: /cors/200
      // answers 403.
      if (status < 400 || status > 599) status = 403;
      return http::Response::empty(static_cast<int>(status));
    };
    return app.mount({"cors_error",
                      "GET",
                      "/cors",
                      "/<status>",
                      "",
                      {{"status", http::ParamType::kU64}},
                      0,
                      http::Exec::kInline,
                      handler});
  }

  void on_request(http::Request& request) const override {
    auto origin = request.header("Origin");
    if (!origin) return;
    if (!policy_->origin_allowed(*origin)) {
      request.reroute("/cors/403");
      return;
    }
    // is_preflight has already found the method header, so the dereference below has a value.
    if (is_preflight(request) &&
        !policy_->method_allowed(*request.header("Access-Control-Request-Method"))) {
      request.reroute("/cors/403");
    }
  }

  void on_response(const http::Request& request, http::Response& response) const override {
    auto origin = request.header("Origin");
    if (!origin || rerouted_to_error(request) || !policy_->origin_allowed(*origin)) return;
    // Echoes the Origin text as sent, not its normalised form, because the browser compares the
    // value with its own origin.
    response.headers.set("Access-Control-Allow-Origin", std::string(*origin));
    // Tells caches that the reply depends on Origin, and keeps what is already set: "Accept"
    // becomes "Accept, Origin".
    if (auto vary = response.headers.get("Vary")) {
      response.headers.set("Vary", std::string(*vary) + ", Origin");
    } else {
      response.headers.set("Vary", "Origin");
    }
    if (!is_preflight(request)) return;
    std::string methods;
    for (const auto& m : policy_->methods) methods += (methods.empty() ? "" : ", ") + m;
    response.headers.set("Access-Control-Allow-Methods", methods);
    if (auto asked = request.header("Access-Control-Request-Headers")) {
      // Repeats the header names the browser asked for; the policy holds no list of its own for
      // them.
      std::string headers = joined_list(*asked);
      if (!headers.empty()) response.headers.set("Access-Control-Allow-Headers", headers);
    }
  }

 private:
  std::shared_ptr<const CorsPolicy> policy_;  // Constant after construction
};

}  // namespace

Result<OriginPatterns, std::string> OriginPatterns::compile(const std::vector<std::string>& list) {
  OriginPatterns set;
  for (const auto& p : list) {
    auto regex = transform::Regex::compile(p);
    // The first pattern that does not compile fails the whole set, and the error names it.
    if (!regex) return Err("'" + p + "': " + regex.error().text());
    set.patterns_.push_back(std::make_shared<const transform::Regex>(std::move(*regex)));
  }
  return set;
}

bool OriginPatterns::any_match(std::string_view origin) const {
  for (const auto& p : patterns_) {
    auto found = p->search(origin);
    // A search that fails counts as no match, so it cannot admit an origin.
    if (found && *found) return true;
  }
  return false;
}

std::optional<std::string> normalize_origin(std::string_view origin) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme = lower(origin.substr(0, sep));
  for (char c : scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return std::nullopt;
    }
  }
  std::string_view rest = origin.substr(sep + 3);
  // One trailing slash is accepted; any further slash, a query, fragment, user part or space means
  // the text is more than an origin.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
  std::string_view host = rest;
  std::string_view port;
  size_t colon = rest.rfind(':');
  // In an IPv6 host the last colon may lie inside the brackets. In "[::1]" a ']' follows it, so
  // there is no port; in "[::1]:5600" none follows and the port is 5600.
  if (colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  std::string out = scheme;
  out += "://";
  out += lower(host);
  // A default port is dropped only for its own scheme: https on port 80 keeps ":80".
  bool default_port = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  if (!port.empty() && !default_port) {
    out += ':';
    out += port;
  }
  return out;
}

bool CorsPolicy::origin_allowed(std::string_view origin) const {
  // Tested first, so that even a pattern such as ".*" cannot admit "null".
  if (origin == "null") return false;
  if (auto n = normalize_origin(origin)) {
    if (std::find(exact.begin(), exact.end(), *n) != exact.end()) return true;
  }
  // Patterns see the origin as sent, with its case and default port, and also get texts that
  // normalize_origin turns down.
  return patterns.any_match(origin);
}

bool CorsPolicy::method_allowed(std::string_view method) const {
  return std::any_of(methods.begin(), methods.end(),
                     [&](const std::string& m) { return http::iequals(m, method); });
}

Result<std::shared_ptr<const CorsPolicy>, std::string> cors_options(const env::QXConfig& config) {
  auto policy = std::make_shared<CorsPolicy>();
  std::vector<std::string> exact = {"http://127.0.0.1:" + std::to_string(config.port),
                                    "http://localhost:" + std::to_string(config.port)};
  exact.insert(exact.end(), config.cors.begin(), config.cors.end());
  if (config.testing) {
    exact.push_back("http://127.0.0.1:27180");
    exact.push_back("http://localhost:27180");
  }
  // Built-in and configured origins are normalised alike, which lets origin_allowed use plain
  // string equality.
  for (const auto& e : exact) {
    auto n = normalize_origin(e);
    if (!n) return Err("Failed to set up CORS: '" + e + "' is not a valid origin");
    policy->exact.push_back(std::move(*n));
  }
  std::vector<std::string> patterns = {std::string(kExtensionOrigin), "moz-extension://.*"};
  patterns.insert(patterns.end(), config.cors_regex.begin(), config.cors_regex.end());
  if (config.testing) patterns.push_back("chrome-extension://.*");
  auto compiled = OriginPatterns::compile(patterns);
  if (!compiled) return Err("Failed to set up CORS: " + compiled.error());
  policy->patterns = std::move(*compiled);
  return std::shared_ptr<const CorsPolicy>(std::move(policy));
}

std::unique_ptr<http::Hook> cors_hook(std::shared_ptr<const CorsPolicy> policy) {
  return std::make_unique<CorsHook>(std::move(policy));
}

http::Route cors_preflight_route() {
  auto handler = [](http::Context&) -> http::Outcome { return http::Response::empty(204); };
  return {"cors_preflight",
          "OPTIONS",
          "/",
          "/<path..>",
          "",
          {{"path", http::ParamType::kText}},
          INT32_MAX,
          http::Exec::kInline,
          handler};
}

}  // namespace qx::server
