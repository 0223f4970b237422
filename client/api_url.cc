/*
 * Builds request URLs by appending to one string, with two encoders that must not be mixed:
 * append_segment writes a space as %20, append_query_pair as "+". A URL starts from the origin of
 * a base that parse_base_url accepted, then takes its segments, then its pairs. Segments have to
 * come first, since one appended after a "?" would land in the query.
 */
#include "client/api_url.h"

#include <fmt/format.h>

#include "models/json/number_text.h"
#include "models/time_text.h"
#include "transform/url_host.h"

namespace qx::client {
namespace {

// The path percent-encode set of the URL Standard, plus the bytes that would end or escape a
// segment.
bool encode_in_segment(unsigned char c) {
  // Bytes above 0x7E take in DEL and every byte of a multi-byte UTF-8 character, so "é" (C3 A9)
  // becomes "%C3%A9".
  if (c <= 0x1F || c > 0x7E) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
    case '/':
    case '%':
    case '\\':
      return true;
    default:
      return false;
  }
}

bool form_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

void append_form(std::string& out, std::string_view text) {
  for (char ch : text) {
    // Where char is signed, the byte 0xC3 would be negative and format as "-3D"; the cast makes it
    // 195, hence "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (form_unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      // A "+" must be escaped because a form decoder reads it as a space: "+00:00" is written
      // "%2B00%3A00".
      out += fmt::format("%{:02X}", c);
    }
  }
}

}  // namespace

std::string_view url_error_text(transform::UrlError error) {
  switch (error) {
    case transform::UrlError::kMissingScheme:
      return "relative URL without a base";
    case transform::UrlError::kHostMissing:
      return "empty host";
    case transform::UrlError::kInvalidPort:
      return "invalid port number";
    case transform::UrlError::kInvalidHost:
      return "invalid host";
  }
  return "invalid URL";
}

Result<transform::Url, transform::UrlError> parse_base_url(std::string_view scheme,
                                                           std::string_view host, uint16_t port) {
  // An empty host skips this check and is left for parse_url to judge.
  if (!host.empty()) {
    auto checked = transform::parse_host(host, !transform::is_special_scheme(scheme));
    if (!checked) return Err(checked.error());
  }
  return transform::parse_url(fmt::format("{}://{}:{}", scheme, host, port));
}

std::string origin(const transform::Url& url) {
  std::string out = url.scheme + "://" + url.host.value_or("");
  if (url.port) out += fmt::format(":{}", *url.port);
  return out;
}

void append_segment(std::string& url, std::string_view segment) {
  url += '/';
  // Dots are not in the encode set, so these two texts are matched whole; "..." and "a.b" pass
  // through the loop unchanged.
  if (segment == ".") {
    url += "%2E";
    return;
  }
  if (segment == "..") {
    url += "%2E%2E";
    return;
  }
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (encode_in_segment(c)) {
      url += fmt::format("%{:02X}", c);
    } else {
      url += ch;
    }
  }
}

void append_query_pair(std::string& url, std::string_view name, std::string_view value) {
  // append_segment writes a "?" inside an id as %3F, so one found here was put there by an earlier
  // pair.
  url += url.find('?') == std::string::npos ? '?' : '&';
  append_form(url, name);
  url += '=';
  append_form(url, value);
}

std::string time_param(models::Instant t) { return models::time_offset(t); }

std::string pulsetime_param(double seconds) { return models::json::plain_number(seconds); }

}  // namespace qx::client
