/*
 * Takes a request through hooks, routing, error catchers and default headers. Hooks, routes and
 * catchers are collected first; launch then lets the hooks add routes and sorts them all, and must
 * come before requests are served. For a request, run_request_hooks comes first because a hook may
 * reroute it, and respond does the rest; handle joins the two. The request methods are const and
 * leave the tables unchanged.
 */
#include "server/http/app.h"

#include <algorithm>

#include "platform/log.h"
#include "server/http/media_type.h"
#include "server/http/route_pattern.h"
#include "server/http/uri.h"

namespace qx::server::http {

namespace {
bool method_matches(std::string_view route, std::string_view request) {
  if (route == "*") return true;
  if (route == request) return true;
  return route == "GET" && request == "HEAD";  // HEAD is served by GET without the body
}

bool allows_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// A route with a body format matches a request whose Content-Type has the same type.
bool format_matches(const std::optional<MediaType>& format, const Request& request) {
  if (!format) return true;
  auto header = request.header("Content-Type");
  // Without a Content-Type, a GET still matches but a POST, PUT or PATCH does not.
  if (!header) return !allows_body(request.method());
  auto type = MediaType::parse(*header);
  return type && *type == *format;
}

// Counts whole segments: base "api" against "api", "0" gives 1, an empty base gives 0, and
// SIZE_MAX means that the base is not a prefix.
size_t prefix_length(const std::vector<std::string>& base, const std::vector<std::string>& segs) {
  if (base.size() > segs.size()) return SIZE_MAX;
  for (size_t i = 0; i < base.size(); ++i) {
    if (base[i] != segs[i]) return SIZE_MAX;
  }
  return base.size();
}
}  // namespace

int Outcome::status() const {
  if (auto* r = std::get_if<Response>(&value_)) return r->status;
  if (auto* f = std::get_if<Forward>(&value_)) return f->status;
  return std::get<Failure>(value_).status;
}

const ParamValue& Context::find(std::string_view name) const {
  // Static, so that the reference returned for an unknown name stays valid after the call.
  static const ParamValue kNone;
  for (const auto& [n, v] : params_) {
    if (n == name) return v;
  }
  return kNone;
}

struct App::CompiledRoute {
  Route route;
  RoutePattern pattern;
  std::optional<MediaType> format;
  int rank = 0;
  size_t order = 0;
};

App::App(Settings settings) : settings_(std::move(settings)) {}
App::~App() = default;

void App::attach(std::unique_ptr<Hook> hook) { hooks_.push_back(std::move(hook)); }

Result<void, std::string> App::mount(Route route) {
  auto pattern = RoutePattern::compile(route.base, route.path);
  if (!pattern) return Err(pattern.error());
  auto compiled = std::make_unique<CompiledRoute>();
  compiled->format = route.format.empty() ? std::nullopt : MediaType::parse(route.format);
  // The default rank must be read before the pattern is moved away on the next line.
  compiled->rank = route.rank.value_or(pattern->default_rank());
  compiled->pattern = std::move(*pattern);
  compiled->route = std::move(route);
  compiled->order = routes_.size();
  routes_.push_back(std::move(compiled));
  return {};
}

void App::register_catcher(Catcher catcher) { catchers_.push_back(std::move(catcher)); }

Result<void, std::string> App::launch() {
  // A hook may mount routes here but must not attach another hook, which could invalidate this
  // loop over hooks_.
  for (auto& hook : hooks_) {
    if (auto r = hook->on_launch(*this); !r) return r;
  }
  // Sorted after the hooks so that their routes take their place too. Lower ranks are tried first,
  // and the stable sort keeps equal ranks in mounting order.
  std::stable_sort(routes_.begin(), routes_.end(),
                   [](const auto& a, const auto& b) { return a->rank < b->rank; });
  return {};
}

void App::run_request_hooks(Request& request) const {
  // There is no early exit: later hooks also see a request that an earlier one has rerouted.
  for (const auto& hook : hooks_) hook->on_request(request);
}

bool App::needs_handler_pool(const Request& request) const {
  if (!request.segments()) return false;
  for (const auto& r : routes_) {
    // Looks at method and path only, so the answer may be true even when an inline route of a
    // lower rank ends up serving the request.
    if (r->route.exec == Exec::kBlocking && method_matches(r->route.method, request.method()) &&
        r->pattern.matches(*request.segments())) {
      return true;
    }
  }
  return false;
}

Response App::route(Request& request) const {
  if (!request.segments()) return catch_status(400, request);
  const auto& segs = *request.segments();
  int status = 404;
  for (const auto& r : routes_) {
    if (!method_matches(r->route.method, request.method()) || !r->pattern.matches(segs) ||
        !format_matches(r->format, request)) {
      continue;
    }
    // A fresh context for each attempt keeps parameters bound for one route from reaching the
    // next.
    Context context(request, state_);
    if (!bind_params(r->pattern, r->route.params, segs, request.query(), context)) {
      // A failed binding does not end the search. If no later route matches, the answer is 422
      // rather than 404; a later forward replaces that status with its own.
      status = 422;
      continue;
    }
    Outcome outcome = r->route.handler(context);
    if (outcome.is_response()) return std::move(outcome.response());
    status = outcome.status();
    // A forward tries the next matching route, while a failure stops here.
    if (!outcome.is_forward()) return catch_status(status, request);
  }
  return catch_status(status, request);
}

Response App::catch_status(int status, const Request& request) const {
  const Catcher* best = nullptr;
  size_t best_len = 0;
  if (request.segments()) {
    for (const auto& c : catchers_) {
      if (c.status != status) continue;
      auto base = path_segments(c.base).value_or(std::vector<std::string>{});
      size_t len = prefix_length(base, *request.segments());
      // The longest base wins: for /api/0/x, a catcher at /api (1) beats one at / (0). Testing
      // `best` lets a root catcher with length 0 be chosen, and a tie keeps the one registered
      // first.
      if (len != SIZE_MAX && (!best || len > best_len)) {
        best = &c;
        best_len = len;
      }
    }
  }
  if (best) {
    if (auto r = best->handler(status, request)) {
      // The error status replaces whatever status the catcher put on its response.
      r->status = status;
      return std::move(*r);
    }
    // A catcher that yields no response turns the error into a default 500.
    status = 500;
  }
  return default_error_response(status, request.header("Accept"));
}

void App::add_default_headers(Response& response) const {
  for (const auto& [name, value] : settings_.default_headers) {
    if (response.headers.has(name)) {
      log::warn(kHttpTarget, "Response already carries {}; the default is not applied", name);
      continue;
    }
    response.headers.add(name, value);
  }
}

Response App::respond(Request& request) const {
  Response response = route(request);
  for (const auto& hook : hooks_) hook->on_response(request, response);
  // Comes after the response hooks, so a header set by a handler or a hook wins over the default.
  add_default_headers(response);
  return response;
}

Response App::default_error(int status, const Request& request) const {
  Response response = default_error_response(status, request.header("Accept"));
  add_default_headers(response);
  return response;
}

Response App::handle(Request& request) const {
  run_request_hooks(request);
  return respond(request);
}

}  // namespace qx::server::http
