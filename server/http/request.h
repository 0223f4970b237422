// Request: one HTTP request as the hooks, the router and the handlers see it. Hooks may change
// it (a reroute replaces method and target); the slot carries a body guard's complaint to the
// catchers. Owned by the connection that read it; one thread works on it at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"
#include "server/http/body.h"
#include "server/http/headers.h"

namespace qx::server::http {

// The per-request text a failed body guard leaves for the catchers.
class JsonErrorSlot {
 public:
  void put(std::string text);
  std::optional<std::string> take();

 private:
  Mutex mu_;
  std::optional<std::string> text_ QX_GUARDED_BY(mu_);
};

class Request {
 public:
  Request() = default;
  Request(std::string method, std::string target, Headers headers, Body body);

  const std::string& method() const { return method_; }
  // The raw target: path, then '?' and the query when there is one.
  const std::string& target() const { return target_; }
  std::string_view path() const;
  std::optional<std::string_view> query() const;
  // Percent-decoded path segments, empty ones dropped; nothing when the path does not decode.
  const std::optional<std::vector<std::string>>& segments() const { return segments_; }

  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }
  // In memory, or in a temporary file when it was large (body.h).
  const Body& body() const { return body_; }
  Body& body() { return body_; }

  // Turns the request into a GET of `path` (no query); headers and body stay.
  void reroute(std::string path);

  JsonErrorSlot& error_slot() const { return slot_; }

 private:
  std::string method_ = "GET";
  std::string target_ = "/";
  std::optional<std::vector<std::string>> segments_;
  Headers headers_;
  Body body_;
  mutable JsonErrorSlot slot_;
};

}  // namespace qx::server::http
