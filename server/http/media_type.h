// Media types as routing and error pages need them: the type/subtype of a Content-Type value
// (parameters ignored, compared without case) and the most preferred type of an Accept value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qx::server::http {

struct MediaType {
  std::string type;     // lower case
  std::string subtype;  // lower case

  // "application/json; charset=utf-8" gives application/json; nothing without a '/'.
  static std::optional<MediaType> parse(std::string_view text);
  bool is(std::string_view t, std::string_view s) const { return type == t && subtype == s; }
  bool is_json() const { return is("application", "json"); }
  friend bool operator==(const MediaType&, const MediaType&) = default;
};

// The media range of highest weight (the first among equals) of an Accept header value.
std::optional<MediaType> preferred_accept(std::string_view accept);

// The Content-Type of a file by its extension (the text after the last dot of the last path
// component, when that dot is not its first character; letters without case); nothing when the
// table has no entry.
std::optional<std::string_view> content_type_for_path(std::string_view path);

}  // namespace qx::server::http
