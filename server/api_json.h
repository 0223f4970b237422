// ApiJson<T>: the JSON request-body guard of the REST handlers, and the catchers that turn
// the framework's 400, 404 and 422 under /api into HttpErrorJson responses. The body was read
// within the "json" limit before routing (a longer one was answered 413). A failure leaves
// its text in the request's error slot for the catcher: 400 "parse error: …" for text that is
// not JSON (an empty body included), 422 "parse error: …" for JSON that does not fit T.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/bucket.h"
#include "models/event.h"
#include "models/json_value.h"
#include "models/time_interval.h"
#include "platform/result.h"
#include "server/http/app.h"
#include "server/http/route.h"
#include "server/http_error.h"

namespace qx::server {

// The readers of the six body types.
Result<models::Event, models::DecodeError> read_json_body(std::string_view text, models::Event*);
Result<std::vector<models::Event>, models::DecodeError> read_json_body(std::string_view text,
                                                                       std::vector<models::Event>*);
Result<models::Bucket, models::DecodeError> read_json_body(std::string_view text, models::Bucket*);
Result<models::BucketsExport, models::DecodeError> read_json_body(std::string_view text,
                                                                  models::BucketsExport*);
Result<models::Query, models::DecodeError> read_json_body(std::string_view text, models::Query*);
Result<models::Json, models::DecodeError> read_json_body(std::string_view text, models::Json*);

// The status and the slot text of a body that did not read.
http::Outcome json_body_failure(const models::DecodeError& error, http::Request& request);

// The request body as one run of bytes (a large one mapped from its temporary file), or the
// failure outcome (500, logged) when its file cannot be mapped.
Result<http::BodyBytes, http::Outcome> body_bytes(const http::Body& body);

// The parsed body, or the failure outcome a handler returns at once:
//   auto bucket = ApiJson<models::Bucket>::from(ctx);
//   if (!bucket) return std::move(bucket.error());
template <class T>
struct ApiJson {
  static Result<T, http::Outcome> from(http::Context& ctx) {
    return from_body(ctx.request().body(), ctx.request());
  }
  // The same over another body of the request (a form field).
  static Result<T, http::Outcome> from_body(const http::Body& body, http::Request& request) {
    auto bytes = body_bytes(body);
    if (!bytes) return Err(std::move(bytes.error()));
    auto value = read_json_body(bytes->view(), static_cast<T*>(nullptr));
    if (!value) return Err(json_body_failure(value.error(), request));
    return std::move(*value);
  }
};

// The error of a catcher: the reason phrase of the status, then ": " and the slot's text when a
// guard left one (the slot is emptied).
HttpErrorJson catcher_error(int status, const http::Request& request);

// Registers api_bad_request (400), api_not_found (404) and api_unprocessable (422) at "/api".
void register_api_catchers(http::App& app);

}  // namespace qx::server
