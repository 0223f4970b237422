// Response: the status, header fields and body that a handler, a catcher or a hook produces.
// A value type; the connection writes it (no body for HEAD, 1xx, 204 and 304).
#pragma once

#include <string>

#include "server/http/headers.h"

namespace qx::server::http {

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // A sized body with its Content-Type.
  static Response with_body(int status, std::string content_type, std::string body);
  static Response json(int status, std::string body) {
    return with_body(status, "application/json", std::move(body));
  }
  static Response empty(int status) { return Response{status, {}, {}}; }
};

// The standard reason phrase of a status ("Not Found"); "Unknown" for codes without one.
std::string_view reason_phrase(int status);

// Whether HTTP lets a response of this status carry a body (not 1xx, 204 or 304).
inline bool status_allows_body(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

}  // namespace qx::server::http
