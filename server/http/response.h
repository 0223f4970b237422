// Response: the status, header fields and body that a handler, a catcher or a hook produces.
// A value type; the connection writes it (no body for HEAD, 1xx, 204 and 304).
#pragma once

#include <memory>
#include <string>

#include "platform/result.h"
#include "server/http/headers.h"

namespace qx::server::http {

// A body produced while it is sent (a download copied from a pipe or a file). read() may
// block; the connection calls it on the handler pool, one chunk at a time, until it gives 0.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The bytes placed in `buffer` (0 at the end), or a description of the failure, which cuts
  // the response off.
  virtual Result<size_t, std::string> read(char* buffer, size_t capacity) = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body comes from here (chunked transfer coding) and `body` is not sent.
  std::shared_ptr<BodyStream> stream;

  // A sized body with its Content-Type.
  static Response with_body(int status, std::string content_type, std::string body);
  static Response json(int status, std::string body) {
    return with_body(status, "application/json", std::move(body));
  }
  static Response empty(int status) { return Response{status, {}, {}, nullptr}; }
};

// The standard reason phrase of a status ("Not Found"); "Unknown" for codes without one.
std::string_view reason_phrase(int status);

// Whether HTTP lets a response of this status carry a body (not 1xx, 204 or 304).
inline bool status_allows_body(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

}  // namespace qx::server::http
