/*
 * Builds in-memory responses and maps status codes to fixed texts; neither function keeps state or
 * can refuse a status, so callers may pass any int.
 */
#include "server/http/response.h"

namespace qx::server::http {

Response Response::with_body(int status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  // The fresh response has no fields yet, so this is its only Content-Type; Content-Length is left
  // to to_message, which takes it from the body's size.
  r.headers.add("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// The view returned points into a string literal and so never dangles; a new case must return a
// literal too.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    // Sent when the header limit is hit before the request line has ended; after that, the same
    // limit gives 431.
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    // Unlisted codes land here, even registered ones: 502 gives "Unknown".
    default:
      return "Unknown";
  }
}

}  // namespace qx::server::http
