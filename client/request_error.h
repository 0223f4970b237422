// RequestError: the error of one request to the server, as the transport and the answer's
// reader report it; its kind says which step failed. A value type; any thread may use it.
// Its texts carry the request URL but never a header, so the API key stays out of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qx::client {

enum class RequestErrorKind {
  kBuilder,   // the request could not be formed (a URL the transport refuses, no handle)
  kRequest,   // sending failed or no answer came: refused or broken connection, time-out
  kRedirect,  // following a redirect failed (never followed here, kept for completeness)
  kStatus,    // the server answered 400 to 599
  kBody,      // the answer's body could not be read
  kDecode,    // the body did not read as the expected JSON, or could not be read whole
  kUpgrade,   // a protocol upgrade failed
};

struct RequestError {
  RequestErrorKind kind = RequestErrorKind::kRequest;
  int status = 0;          // kStatus: the HTTP status code
  std::string url;         // the request URL; empty when unknown
  std::string cause;       // what the transport or the reader said; empty when nothing
  bool connect = false;    // the connection could not be made
  bool timeout = false;    // the time-out ran out
  bool body_read = false;  // kDecode: reading the body failed, not parsing it

  static RequestError status_error(int status, std::string url);
  static RequestError decode_error(std::string url, std::string cause);

  bool is_connect() const { return connect; }
  bool is_timeout() const { return timeout; }
  bool is_status() const { return kind == RequestErrorKind::kStatus; }
  // The status code of a status error.
  std::optional<int> status_code() const;

  // One phrase for the kind, then " for url ({url})" when the URL is known:
  // "error sending request for url (http://127.0.0.1:5600/api/0/info)",
  // "HTTP status client error (404 Not Found) for url (…)".
  std::string text() const;
  // "RequestError { kind: Status(404), url: \"…\", source: \"…\" }": kind, URL and cause.
  std::string debug() const;
};

// The standard reason phrase of an HTTP status ("Not Found"); "<unknown status code>" for
// codes without one.
std::string_view reason_phrase(int status);

}  // namespace qx::client
