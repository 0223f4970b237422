// The URLs of the server's REST API: the base URL of a host and port, path segments appended
// one by one, and form-encoded query pairs. The base URL goes through the WHATWG URL parser of
// transform/; segments and pairs are appended after it, encoded so that every bucket id, "."
// and ".." included, stays one segment of its own. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "models/instant.h"
#include "platform/result.h"
#include "transform/url.h"

namespace qx::client {

// The parser's text of a URL error: "relative URL without a base", "empty host",
// "invalid port number", "invalid host".
std::string_view url_error_text(transform::UrlError error);

// Parses "{scheme}://{host}:{port}" after first checking `host` alone with the URL host parser,
// so that a host text holding "/", "?", "#", "@" or ":" is refused rather than read as a path,
// a user or a port. Errors: the parser's UrlError.
Result<transform::Url, transform::UrlError> parse_base_url(std::string_view scheme,
                                                           std::string_view host, uint16_t port);

// "scheme://host[:port]" of a parsed base URL (its origin).
std::string origin(const transform::Url& url);

// One path segment: "/" then the segment percent-encoded with the path set plus "/", "%" and
// "\"; "." is written "%2E" and ".." "%2E%2E"; an empty segment gives a trailing "/".
void append_segment(std::string& url, std::string_view segment);

// "?" or "&", then name=value with the application/x-www-form-urlencoded serializer (ASCII
// letters, digits, "*-._" stay, a space becomes "+", every other byte %XX).
void append_query_pair(std::string& url, std::string_view name, std::string_view value);

// An instant as a query value: RFC 3339 in UTC ending in "+00:00", with 0, 3, 6 or 9
// fraction digits.
std::string time_param(models::Instant t);

// A pulse time as a query value: the shortest decimal text that reads back as the same
// number, never in exponent form, without a fraction when whole (60, 0.5); NaN, inf, -inf.
std::string pulsetime_param(double seconds);

}  // namespace qx::client
