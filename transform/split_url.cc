#include "transform/split_url.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "transform/url.h"

namespace qx::transform {
namespace {

using models::Event;
using models::Json;

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool has_unicode_space(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // Malformed UTF-8 makes c negative; it is stepped over and never counts as a space.
    if (c >= 0 && u_isUWhiteSpace(c)) return true;
  }
  return false;
}

// A host name of dotted labels: at least two labels (one trailing dot allowed), each 1 to 63
// ASCII letters, digits and hyphens, starting and ending with a letter or digit.
bool looks_like_domain(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  // The bound includes the end so that a text still ending in a dot yields an empty last label:
  // "a.b.." loses one dot above and is refused for the other.
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (!is_alnum(label.front()) || !is_alnum(label.back())) return false;
    for (char c : label) {
      if (!is_alnum(c) && c != '-') return false;
    }
    start = dot + 1;
  }
  return true;
}

// A text without a scheme, such as "a.bc/page" or "[::1]:8080/x", is read as an http URL;
// anything else is parsed as it stands.
std::optional<Url> parse_for_split(std::string_view text) {
  std::string rest;
  rest.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') rest += c;
  }
  if (rest.rfind("//", 0) == 0) rest.erase(0, 2);

  std::string_view authority(rest);
  authority = authority.substr(0, authority.find_first_of("/?\\#"));
  std::string_view host_part;
  std::string_view port_part;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close != std::string_view::npos) {
      host_part = authority.substr(0, close + 1);
      port_part = authority.substr(close + 1);
    }
  } else {
    std::size_t colon = authority.find(':');
    host_part = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_part = authority.substr(colon);
  }
  bool port_ok = port_part.empty();
  if (!port_ok && port_part.size() > 1 && port_part.front() == ':') {
    port_ok = port_part.find_first_not_of("0123456789", 1) == std::string_view::npos;
  }

  if (port_ok && authority.find('@') == std::string_view::npos && !has_unicode_space(authority)) {
    auto as_http = parse_url("http://" + rest);
    // The dot is looked for in the host as written, but the label rules are applied to the host
    // that the parser returns.
    bool domain = host_part.find('.') != std::string_view::npos && as_http && as_http->host &&
                  looks_like_domain(*as_http->host);
    if (domain || (!host_part.empty() && host_part.front() == '[')) {
      // Only the bracketed form can get here without a parsed URL; it then gives nothing and is
      // not tried again as plain text.
      if (!as_http) return std::nullopt;
      return std::move(*as_http);
    }
  }
  auto parsed = parse_url(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string strip_www(std::string_view host) {
  while (host.rfind("www.", 0) == 0) host.remove_prefix(4);
  return std::string(host);
}

}  // namespace

std::vector<Event> split_url_events(std::vector<Event> events) {
  for (Event& event : events) {
    if (!event.data.is_object()) continue;
    auto it = event.data.find("url");
    if (it == event.data.end() || !it->is_string()) continue;
    std::optional<Url> url = parse_for_split(it->get_ref<const std::string&>());
    if (!url) continue;
    // An empty host (file:///x) names no domain either: the scheme stands in for it.
    std::string domain = url->host && !url->host->empty() ? strip_www(*url->host) : url->scheme;
    event.data["$protocol"] = url->scheme;
    event.data["$domain"] = std::move(domain);
    event.data["$path"] = std::move(url->path);
    // A missing query and an empty one both become an empty string.
    event.data["$params"] = url->query ? std::move(*url->query) : std::string();
  }
  return events;
}

}  // namespace qx::transform
