/*
 * Guards the paths under /api with an optional bearer key. At launch the hook mounts a 401 route,
 * and on each request it reroutes a call without the right key there, so the call's own handler
 * does not run. Without a key both steps do nothing; api_key_from turns an empty configured key
 * into none.
 */
#include <openssl/crypto.h>

#include "platform/log.h"
#include "server/guard_routes.h"
#include "server/guards.h"

namespace qx::server {

namespace {
constexpr std::string_view kApiKeyTarget = "qx_server::endpoints::apikey";
constexpr std::string_view kApiKeyPath = "/apikey_fairing";
constexpr std::string_view kBearer = "Bearer ";

class ApiKeyCheck final : public http::Hook {
 public:
  explicit ApiKeyCheck(std::optional<std::string> key) : key_(std::move(key)) {}
  std::string_view name() const override { return "ApiKeyCheck"; }

  Result<void, std::string> on_launch(http::App& app) override {
    // No key, no route: on_request then returns before it could reroute there.
    if (!key_) {
      log::debug(kApiKeyTarget, "API key authentication is disabled");
      return {};
    }
    return app.mount(detail::fallback_route(
        "apikey_fairing", std::string(kApiKeyPath), 401,
        "Missing or invalid API key. Set 'Authorization: Bearer <key>' header."));
  }

  void on_request(http::Request& request) const override {
    // Browsers send CORS preflights without an Authorization header, so OPTIONS requests pass
    // unchecked.
    if (!key_ || request.method() == "OPTIONS") return;
    if (!request.segments()) return;
    const auto& s = *request.segments();
    // Only paths whose first segment is "api" need the key; of those, exactly /api/0/info stays
    // open.
    if (s.empty() || s[0] != "api") return;
    if (s.size() == 3 && s[1] == "0" && s[2] == "info") return;
    if (bearer_matches(request.header("Authorization"), *key_)) return;
    log::debug(kApiKeyTarget, "API key check failed for {}", request.target());
    request.reroute(std::string(kApiKeyPath));
  }

 private:
  const std::optional<std::string> key_;
};
}  // namespace

std::optional<std::string> api_key_from(const std::optional<std::string>& configured) {
  if (!configured) return std::nullopt;
  if (configured->empty()) {
    log::warn(kApiKeyTarget,
              "api_key is set to an empty string \u2014 authentication is disabled. Set a "
              "non-empty key to enable auth.");
    return std::nullopt;
  }
  return configured;
}

// The prefix must match exactly, case and space included: with key "abc", "Bearer abc" matches and
// "bearer abc" does not.
bool bearer_matches(std::optional<std::string_view> authorization, std::string_view key) {
  if (!authorization || authorization->size() < kBearer.size() ||
      authorization->substr(0, kBearer.size()) != kBearer) {
    return false;
  }
  std::string_view given = authorization->substr(kBearer.size());
  // CRYPTO_memcmp reads key.size() bytes from both sides, so the lengths must agree first.
  if (given.size() != key.size()) return false;
  // Every byte is compared, whatever the position of the first difference.
  return CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

std::unique_ptr<http::Hook> api_key_check(std::optional<std::string> key) {
  return std::make_unique<ApiKeyCheck>(std::move(key));
}

}  // namespace qx::server
