// RoutePattern: a route's base and path compiled into segments (static text, one-segment
// parameter, rest-of-path parameter) and query parameter names, with the default rank that
// the pattern's shape gives. Immutable after compile.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "server/http/route.h"

namespace qx::server::http {

struct RoutePattern {
  enum class Kind { kStatic, kParam, kRest };
  struct Segment {
    Kind kind;
    std::string text;  // the static text or the parameter name
  };
  std::vector<Segment> segments;
  std::optional<std::vector<std::string>> query;  // nothing: no query part
  bool query_rest = false;                        // "?<name..>": any query

  // Errors name the invalid base or path.
  static Result<RoutePattern, std::string> compile(std::string_view base, std::string_view path);

  // Whether the decoded request segments fit the pattern's shape.
  bool matches(const std::vector<std::string>& request_segments) const;
  // Static paths before partial before wild; within each, static, partial and wild queries
  // before none: -12 (highest) to -1.
  int default_rank() const;
};

// Binds the path and query parameters of a matched request into the context by their
// declarations; false when a required one is missing or does not parse (the route declines
// with 422).
bool bind_params(const RoutePattern& pattern, const std::vector<ParamSpec>& specs,
                 const std::vector<std::string>& request_segments,
                 std::optional<std::string_view> query, Context& context);

}  // namespace qx::server::http
