/*
 * Makes request errors and turns them into two texts: text() is one sentence for a user, debug()
 * also shows the kind's name and the cause. The factories fill the fields that belong to their
 * kind and leave the others at their defaults. Both texts leave out an empty URL, and debug() also
 * an empty cause, so a partly filled error still reads well.
 */
#include "client/request_error.h"

#include <fmt/format.h>

#include <utility>

#include "models/json/messages.h"

namespace qx::client {
namespace {

std::string_view kind_name(RequestErrorKind kind) {
  switch (kind) {
    case RequestErrorKind::kBuilder:
      return "Builder";
    case RequestErrorKind::kRequest:
      return "Request";
    case RequestErrorKind::kRedirect:
      return "Redirect";
    case RequestErrorKind::kStatus:
      return "Status";
    case RequestErrorKind::kBody:
      return "Body";
    case RequestErrorKind::kDecode:
      return "Decode";
    case RequestErrorKind::kUpgrade:
      return "Upgrade";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "Request";
}

}  // namespace

// The cause stays empty, so debug() prints no source for an error made here.
RequestError RequestError::status_error(int status, std::string url) {
  RequestError e;
  e.kind = RequestErrorKind::kStatus;
  e.status = status;
  e.url = std::move(url);
  return e;
}

// body_read stays false, which marks a failure to parse. RestClient::wait_for_server retries a
// decode error only when that flag is set, so code reporting a failed read has to set it itself.
RequestError RequestError::decode_error(std::string url, std::string cause) {
  RequestError e;
  e.kind = RequestErrorKind::kDecode;
  e.url = std::move(url);
  e.cause = std::move(cause);
  return e;
}

std::optional<int> RequestError::status_code() const {
  // For other kinds the field holds its default 0, which must not pass for a code from the server.
  if (kind != RequestErrorKind::kStatus) return std::nullopt;
  return status;
}

std::string RequestError::text() const {
  std::string out;
  switch (kind) {
    case RequestErrorKind::kBuilder:
      out = "builder error";
      break;
    case RequestErrorKind::kRequest:
      out = "error sending request";
      break;
    case RequestErrorKind::kRedirect:
      out = "error following redirect";
      break;
    case RequestErrorKind::kStatus:
      // The split is at 500: 404 gives "HTTP status client error (404 Not Found)", 503 gives "HTTP
      // status server error (503 Service Unavailable)".
      out = fmt::format("{} ({} {})",
                        status < 500 ? "HTTP status client error" : "HTTP status server error",
                        status, reason_phrase(status));
      break;
    case RequestErrorKind::kBody:
      out = "request or response body error";
      break;
    case RequestErrorKind::kDecode:
      out = "error decoding response body";
      break;
    case RequestErrorKind::kUpgrade:
      out = "error upgrading connection";
      break;
  }
  // The cause is left out here; a caller that wants it uses debug() or the field.
  if (!url.empty()) out += fmt::format(" for url ({})", url);
  return out;
}

std::string RequestError::debug() const {
  std::string out = "RequestError { kind: ";
  out += kind_name(kind);
  // Adds the code to the name just written, giving "Status(404)".
  if (kind == RequestErrorKind::kStatus) out += fmt::format("({})", status);
  if (!url.empty()) {
    out += ", url: ";
    // Quoting keeps a quote mark inside the URL from ending the field early in the printed text.
    models::json::append_debug_quote(url, out);
  }
  if (!cause.empty()) {
    out += ", source: ";
    models::json::append_debug_quote(cause, out);
  }
  out += " }";
  return out;
}

std::string_view reason_phrase(int status) {
  // The phrases are string literals in a static table, so the returned view stays valid for the
  // whole run.
  static constexpr struct {
    int status;
    std::string_view phrase;
  } kPhrases[] = {
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A linear search, so the order of entries does not matter. A code in a gap, such as 420, falls
  // through to the text below, as does any status under 400.
  for (const auto& entry : kPhrases) {
    if (entry.status == status) return entry.phrase;
  }
  return "<unknown status code>";
}

}  // namespace qx::client
