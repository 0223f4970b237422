// App: one HTTP application: routes, catchers, hooks (request and response hooks run in attach
// order, launch hooks when the server starts), managed state and the default response headers.
// Built on one thread, launched once, then shared read-only by every connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/http/route.h"
#include "server/http/settings.h"

namespace qx::server::http {

// The target of the framework's own records (its routes' failures, its connections).
inline constexpr std::string_view kHttpTarget = "qx_http";

class App;

// A hook object. Request hooks never answer a request: they may rewrite it (reroute).
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::string_view name() const = 0;
  // Once, when the server launches the application; may mount routes.
  virtual Result<void, std::string> on_launch(App& app) {
    (void)app;
    return {};
  }
  virtual void on_request(Request& request) const { (void)request; }
  virtual void on_response(const Request& request, Response& response) const {
    (void)request;
    (void)response;
  }
};

class App {
 public:
  explicit App(Settings settings);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Settings& settings() const { return settings_; }

  void attach(std::unique_ptr<Hook> hook);
  // Mounts a route; an invalid base or pattern is an error naming it.
  Result<void, std::string> mount(Route route);
  void register_catcher(Catcher catcher);
  template <class S>
  void manage(std::shared_ptr<S> state) {
    state_.put(std::move(state));
  }
  template <class S>
  S* managed() const {
    return state_.get<S>();
  }

  // Runs the launch hooks in attach order and orders the routes by rank. The first hook error
  // ends the launch.
  Result<void, std::string> launch();

  // The steps a connection runs for one request, in this order:
  void run_request_hooks(Request& request) const;
  // Whether a route that the request may reach runs on the handler pool.
  bool needs_handler_pool(const Request& request) const;
  // Routing, the handler, the catchers, the response hooks and the default headers.
  Response respond(Request& request) const;

  // The framework's own error response for a status (JSON or HTML by the Accept header), with
  // the default headers; for errors found before routing (413, 400).
  Response default_error(int status, const Request& request) const;

  // All steps at once (tests, benchmarks).
  Response handle(Request& request) const;

 private:
  struct CompiledRoute;
  Response route(Request& request) const;
  Response catch_status(int status, const Request& request) const;
  void add_default_headers(Response& response) const;

  Settings settings_;
  std::vector<std::unique_ptr<Hook>> hooks_;
  std::vector<std::unique_ptr<CompiledRoute>> routes_;
  std::vector<Catcher> catchers_;
  StateMap state_;
};

// The default error response: pretty JSON {"error": {code, reason, description}} when the most
// preferred type of `accept` is JSON, else a small HTML page.
Response default_error_response(int status, std::optional<std::string_view> accept);

}  // namespace qx::server::http
