// Routes: what a handler answers (method, mount base, path pattern, body media type, rank),
// the typed parameters the router binds before the handler runs, and the outcomes a handler
// gives. A path pattern is "/" or "/static/<one>/<rest..>", optionally followed by
// "?<name>&<other>" (query parameters) or "?<_rest..>" (any query).
//
// Parameters are text unless declared otherwise. A required parameter that is missing or does
// not parse declines the route with 422 (the next route is tried); an optional query parameter
// that is missing or does not parse is absent, unless it is strict: then one given that does
// not parse declines too. A rest-of-path parameter (kPath) is a relative
// path of the remaining segments: ".." drops the segment before it, and a segment that begins
// with '.' or '*', ends with ':', '<' or '>', or holds '/', '\', ':' or a NUL byte declines
// with 422.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "server/http/request.h"
#include "server/http/response.h"

namespace qx::server::http {

enum class ParamType { kText, kI64, kU64, kF64, kBool, kPath };

struct ParamSpec {
  std::string name;
  ParamType type = ParamType::kText;
  bool optional = false;  // query parameters only
  // An optional query parameter that is given but does not parse declines with 422 instead of
  // counting as absent.
  bool strict = false;
};

// Where the handler runs: kInline on the connection's I/O thread (quick, never waits on
// anything), kBlocking where the server lets it wait (on the store, or running a query) without
// holding up other connections.
enum class Exec { kInline, kBlocking };

// What a handler gives: a response, a decline (the router tries the next route and, when none
// is left, answers the last decline's status through the catchers), or a failure (answered at
// once through the catcher of its status).
class Outcome {
 public:
  Outcome(Response response) : value_(std::move(response)) {}  // NOLINT: implicit on purpose
  static Outcome forward(int status = 404) { return Outcome(Forward{status}); }
  static Outcome failure(int status) { return Outcome(Failure{status}); }

  bool is_response() const { return std::holds_alternative<Response>(value_); }
  bool is_forward() const { return std::holds_alternative<Forward>(value_); }
  Response& response() { return std::get<Response>(value_); }
  int status() const;

 private:
  struct Forward {
    int status;
  };
  struct Failure {
    int status;
  };
  explicit Outcome(Forward f) : value_(f) {}
  explicit Outcome(Failure f) : value_(f) {}
  std::variant<Response, Forward, Failure> value_;
};

using ParamValue = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool,
                                std::vector<std::string>>;

// The managed state of an application: one shared object per type.
class StateMap {
 public:
  template <class S>
  void put(std::shared_ptr<S> state) {
    map_[std::type_index(typeid(S))] = std::move(state);
  }
  // The object of that type; nullptr when none was placed.
  template <class S>
  S* get() const {
    auto it = map_.find(std::type_index(typeid(S)));
    return it == map_.end() ? nullptr : static_cast<S*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

// What a handler is given: the request, its bound parameters and the managed state.
class Context {
 public:
  Context(Request& request, const StateMap& state) : request_(request), state_(state) {}

  Request& request() { return request_; }
  const Request& request() const { return request_; }

  // A bound parameter of type T (std::string, int64_t, uint64_t, double, bool, or
  // std::vector<std::string> for kPath); the route's declaration guarantees its presence.
  template <class T>
  const T& param(std::string_view name) const {
    return std::get<T>(find(name));
  }
  // An optional query parameter.
  template <class T>
  std::optional<T> optional(std::string_view name) const {
    const ParamValue& v = find(name);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<T>(v);
  }
  // Managed state of type S; the application must hold one.
  template <class S>
  S& state() const {
    return *state_.get<S>();
  }

  void bind(std::string name, ParamValue value) {
    params_.emplace_back(std::move(name), std::move(value));
  }

 private:
  const ParamValue& find(std::string_view name) const;

  Request& request_;
  const StateMap& state_;
  std::vector<std::pair<std::string, ParamValue>> params_;
};

using Handler = std::function<Outcome(Context&)>;

struct Route {
  std::string name;
  std::string method;  // "GET", "POST", "DELETE", "OPTIONS", ...; "*" for any method
  std::string base;    // "/api/0/buckets"
  std::string path;    // "/<bucket_id>/events?<start>&<end>&<limit>"
  std::string format;  // the request body's media type ("application/json"); empty: any
  std::vector<ParamSpec> params;
  std::optional<int> rank;  // lower ranks are tried first; default from the pattern
  Exec exec = Exec::kBlocking;
  Handler handler;
};

// A catcher answers a status for requests whose path lies under its base; nothing makes the
// framework send its default error response instead.
using CatcherFn = std::function<std::optional<Response>(int status, const Request& request)>;
struct Catcher {
  std::string base;
  int status = 404;
  CatcherFn handler;
};

}  // namespace qx::server::http
