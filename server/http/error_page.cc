// The framework's default error responses.
#include <string>

#include "models/json/writer.h"
#include "server/http/app.h"
#include "server/http/media_type.h"

namespace qx::server::http {

namespace {
// Gives the fixed sentence for a status; one without its own case, such as 418, gets the general
// sentence of the default branch.
std::string_view description(int status) {
  switch (status) {
    case 400:
      return "The request could not be understood by the server due to malformed syntax.";
    case 401:
      return "The request requires user authentication.";
    case 403:
      return "The server refused to authorize the request.";
    case 404:
      return "The requested resource could not be found.";
    case 405:
      return "The request method is not supported for the requested resource.";
    case 413:
      return "The request is larger than the server is willing or able to process.";
    case 414:
      return "The request line is longer than the server is willing to read.";
    case 422:
      return "The request was well-formed but was unable to be followed due to semantic errors.";
    case 431:
      return "The request's header fields are larger than the server is willing to read.";
    case 500:
      return "The server encountered an internal error while processing this request.";
    case 503:
      return "The server is currently unavailable.";
    default:
      return "An error occurred while processing the request.";
  }
}
}  // namespace

Response default_error_response(int status, std::optional<std::string_view> accept) {
  std::string reason(reason_phrase(status));
  std::string desc(description(status));
  // Without an Accept header, or with one that has no usable media range, preferred stays empty
  // and the HTML page is sent.
  auto preferred = accept ? preferred_accept(*accept) : std::nullopt;
  if (preferred && preferred->is_json()) {
    std::string body =
        "{\n  \"error\": {\n    \"code\": " + std::to_string(status) + ",\n    \"reason\": ";
    // write_string is handed the body itself and adds the quoted text to it, so the literals
    // around it carry no quotes for the value.
    models::json::write_string(body, reason);
    body += ",\n    \"description\": ";
    models::json::write_string(body, desc);
    body += "\n  }\n}";
    return Response::json(status, std::move(body));
  }
  // The sentence goes into the page unescaped, which works as long as the texts above contain no
  // '<' or '&'.
  std::string code = std::to_string(status);
  std::string body =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + code +
      " " + reason + "</title>\n</head>\n<body>\n<h1>" + code + ": " + reason + "</h1>\n<p>" +
      desc + "</p>\n</body>\n</html>\n";
  return Response::with_body(status, "text/html; charset=utf-8", std::move(body));
}

}  // namespace qx::server::http
