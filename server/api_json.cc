/*
 * Decodes JSON request bodies into model types and turns failures into HTTP errors in two stages.
 * A decode failure stores its text in the request's error slot and yields a bare status. The
 * catcher for that status later takes the text out of the slot and builds the JSON reply.
 */
#include "server/api_json.h"

#include "models/json/reader.h"
#include "platform/log.h"
#include "server/http/app.h"

namespace qx::server {

using models::DecodeError;

// The unnamed pointer only selects the overload by type; ApiJson passes null, and it is never
// read.
Result<models::Event, DecodeError> read_json_body(std::string_view text, models::Event*) {
  return models::Event::deserialize(text);
}
Result<std::vector<models::Event>, DecodeError> read_json_body(std::string_view text,
                                                               std::vector<models::Event>*) {
  return models::deserialize_event_list(text);
}
Result<models::Bucket, DecodeError> read_json_body(std::string_view text, models::Bucket*) {
  return models::Bucket::deserialize(text);
}
Result<models::BucketsExport, DecodeError> read_json_body(std::string_view text,
                                                          models::BucketsExport*) {
  return models::BucketsExport::deserialize(text);
}
Result<models::Query, DecodeError> read_json_body(std::string_view text, models::Query*) {
  return models::Query::deserialize(text);
}
Result<models::Json, DecodeError> read_json_body(std::string_view text, models::Json*) {
  return models::json::read_document<models::Json>(
      text, [](models::json::Reader& r, models::Json& v) { return r.read_value(v); });
}

http::Outcome json_body_failure(const DecodeError& error, http::Request& request) {
  // Broken syntax such as an unclosed brace gives 400; the other decode errors give 422.
  int status = error.kind == DecodeError::Kind::kSyntax ? 400 : 422;
  request.error_slot().put("parse error: " + error.message);
  return http::Outcome::failure(status);
}

Result<http::BodyBytes, http::Outcome> body_bytes(const http::Body& body) {
  auto bytes = body.bytes();
  if (!bytes) {
    // The cause goes to the log only; the slot stays untouched.
    log::error(http::kHttpTarget, "{}", bytes.error());
    return Err(http::Outcome::failure(500));
  }
  return std::move(*bytes);
}

HttpErrorJson catcher_error(int status, const http::Request& request) {
  std::string message(http::reason_phrase(status));
  // With "parse error: x" in the slot, a 400 reads "Bad Request: parse error: x"; with an empty
  // slot the reason phrase stands alone.
  if (auto text = request.error_slot().take()) message += ": " + *text;
  return HttpErrorJson(status, std::move(message));
}

void register_api_catchers(http::App& app) {
  for (int status : {400, 404, 422}) {
    app.register_catcher({"/api", status, [](int s, const http::Request& request) {
                            return std::optional(catcher_error(s, request).respond());
                          }});
  }
}

}  // namespace qx::server
