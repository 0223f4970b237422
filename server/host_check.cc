/*
 * Checks the Host header of each request against the names of the local machine and reroutes a
 * mismatch to a fallback route that answers 400. The on/off choice is fixed at construction and
 * governs both phases: when off, no fallback is mounted and on_request returns at once.
 */
#include "platform/log.h"
#include "server/guard_routes.h"
#include "server/guards.h"

namespace qx::server {

namespace {
constexpr std::string_view kHostCheckTarget = "qx_server::endpoints::hostcheck";
constexpr std::string_view kHostCheckPath = "/checkheader_fairing";

class HostCheck final : public http::Hook {
 public:
  explicit HostCheck(bool on) : on_(on) {}
  std::string_view name() const override { return "HostCheck"; }

  Result<void, std::string> on_launch(http::App& app) override {
    if (!on_) {
      log::warn(kHostCheckTarget, "Host header validation is turned off, this is a security risk");
      return {};
    }
    return app.mount(detail::fallback_route("checkheader_fairing", std::string(kHostCheckPath), 400,
                                            "Host header is invalid"));
  }

  void on_request(http::Request& request) const override {
    if (!on_) return;
    auto host = request.header("Host");
    if (!host) {
      log::info(kHostCheckTarget, "Missing 'Host' header, denying request");
      request.reroute(std::string(kHostCheckPath));
      return;
    }
    // An accepted request leaves with its path unchanged, so normal routing goes on.
    if (host_allowed(*host)) return;
    log::info(kHostCheckTarget, "Host header '{}' not allowed, denying request", *host);
    request.reroute(std::string(kHostCheckPath));
  }

 private:
  const bool on_;
};
}  // namespace

bool host_check_enabled(std::string_view address) {
  return address == "127.0.0.1" || address == "localhost" || address == "::1";
}

bool host_allowed(std::string_view value) {
  std::string_view host = value;
  if (!value.empty() && value[0] == '[') {
    // The bracketed IPv6 form: the host is the bracketed address; only ":port" may follow.
    size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    host = value.substr(0, close + 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
  } else {
    // Cuts at the first colon: "localhost:8080" gives "localhost". An IPv6 address without
    // brackets, such as "::1", gives an empty host and is refused.
    host = value.substr(0, value.find(':'));
  }
  // The whole host must match, including letter case, so "localhost.example" and an empty value
  // are refused. The port is not compared.
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::unique_ptr<http::Hook> host_check(bool on) { return std::make_unique<HostCheck>(on); }

}  // namespace qx::server
