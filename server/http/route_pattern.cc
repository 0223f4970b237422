/*
 * Compiles a route's base and path into segments and query names, tests request segments against
 * them, and turns the matched text into typed values for the handler. compile fills one segment
 * list from the base and then the path and keeps a rest segment last, which matches and
 * bind_params both rely on. bind_params indexes the request without a bounds check, so it needs
 * the same segments that matches accepted. Parameter declarations count only in binding; matching
 * looks at shape and static text alone.
 */
#include "server/http/route_pattern.h"

#include <charconv>

#include "server/http/headers.h"
#include "server/http/uri.h"

namespace qx::server::http {

namespace {

using Kind = RoutePattern::Kind;

// "<name>" or "<name..>"; nothing for static text.
std::optional<std::pair<std::string, bool>> dynamic_name(std::string_view piece) {
  // Static text and half-formed names both give nothing here; the callers tell them apart or
  // refuse them. "<_rest..>" gives "_rest" and true, "<id>" gives "id" and false.
  if (piece.size() < 3 || piece.front() != '<' || piece.back() != '>') return std::nullopt;
  std::string_view inner = piece.substr(1, piece.size() - 2);
  bool rest = inner.size() > 2 && inner.substr(inner.size() - 2) == "..";
  if (rest) inner.remove_suffix(2);
  return std::make_pair(std::string(inner), rest);
}

Result<void, std::string> add_segments(std::string_view path, RoutePattern& p,
                                       std::string_view whole) {
  if (path.empty() || path.front() != '/')
    return Err("invalid route path '" + std::string(whole) + "'");
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(pos, slash - pos);
    pos = slash + 1;
    // Empty pieces are dropped, so "/" adds no segment; request segments lose their empty ones
    // too.
    if (piece.empty()) continue;
    // Base and path share p.segments, so a rest parameter that ends the base also forbids any path
    // segment after it.
    if (!p.segments.empty() && p.segments.back().kind == Kind::kRest) {
      return Err("invalid route path '" + std::string(whole) +
                 "': segments after a rest parameter");
    }
    if (auto dyn = dynamic_name(piece)) {
      p.segments.push_back({dyn->second ? Kind::kRest : Kind::kParam, std::move(dyn->first)});
    } else if (piece.find_first_of("<>?#%") != std::string_view::npos) {
      // Catches broken names such as "<id" or "a<b>", which would otherwise become static text.
      return Err("invalid route path '" + std::string(whole) + "'");
    } else {
      p.segments.push_back({Kind::kStatic, std::string(piece)});
    }
  }
  return {};
}

const ParamSpec* find_spec(const std::vector<ParamSpec>& specs, std::string_view name) {
  for (const auto& s : specs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

bool parse_bool(std::string_view v, bool& out) {
  for (std::string_view t : {"", "on", "yes", "true", "1"}) {
    // The comma operator makes the result true whatever was stored: the "off" group below stores
    // false but likewise reports a successful parse.
    if (iequals(v, t)) return out = true, true;
  }
  for (std::string_view f : {"off", "no", "false", "0"}) {
    if (iequals(v, f)) return out = false, true;
  }
  return false;
}

// A whole text as a number, one leading '+' allowed.
template <class T>
std::optional<ParamValue> parse_number(std::string_view text) {
  T v{};
  // std::from_chars accepts no leading '+', so one is skipped: "+5" gives 5, while "++5" fails.
  std::string_view t = (!text.empty() && text[0] == '+') ? text.substr(1) : text;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The pointer must reach the end, so "12ab" is refused; a value out of T's range arrives as an
  // error code.
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return ParamValue(v);
}

// The value of one parameter by its type; nothing when it does not parse.
std::optional<ParamValue> parse_value(ParamType type, std::string_view text) {
  switch (type) {
    case ParamType::kText:
    case ParamType::kPath:
      return ParamValue(std::string(text));
    case ParamType::kI64:
      return parse_number<int64_t>(text);
    case ParamType::kU64:
      return parse_number<uint64_t>(text);
    case ParamType::kF64:
      return parse_number<double>(text);
    case ParamType::kBool: {
      bool b = false;
      if (!parse_bool(text, b)) return std::nullopt;
      return ParamValue(b);
    }
  }
  return std::nullopt;
}

// The remaining segments as a safe relative path; nothing when one is unsafe.
std::optional<std::vector<std::string>> safe_rest(const std::vector<std::string>& segs,
                                                  size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < segs.size(); ++i) {
    const std::string& s = segs[i];
    // Tested before the leading-dot rule, which would refuse it. With nothing left to drop it is
    // ignored, so a, .., .., b gives just b.
    if (s == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    if (s.empty() || s[0] == '.' || s[0] == '*') return std::nullopt;
    char last = s.back();
    if (last == ':' || last == '<' || last == '>') return std::nullopt;
    // The length 4 is explicit because the set ends in a NUL, which a conversion from a plain C
    // string would leave out.
    if (s.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) return std::nullopt;
    out.push_back(s);
  }
  return out;
}

}  // namespace

Result<RoutePattern, std::string> RoutePattern::compile(std::string_view base,
                                                        std::string_view path) {
  RoutePattern p;
  std::string whole = std::string(base) + std::string(path);
  auto [path_part, query_part] = split_target(path);
  if (auto r = add_segments(base, p, base); !r)
    return Err("invalid mount base '" + std::string(base) + "'");
  if (auto r = add_segments(path_part, p, whole); !r) return Err(r.error());
  if (query_part) {
    p.query.emplace();
    size_t pos = 0;
    // The <= lets a trailing '&' yield one last empty piece, which is refused: in "<a>&" pos
    // reaches 4, the size. After "<a>" pos is 4, past the size 3, and the loop ends.
    while (pos <= query_part->size()) {
      size_t amp = query_part->find('&', pos);
      if (amp == std::string_view::npos) amp = query_part->size();
      std::string_view piece = query_part->substr(pos, amp - pos);
      pos = amp + 1;
      auto dyn = dynamic_name(piece);
      if (!dyn) return Err("invalid route query '" + whole + "'");
      if (dyn->second) {
        // Only the flag is kept; the name is dropped and bind_params binds nothing for it.
        p.query_rest = true;
      } else {
        p.query->push_back(std::move(dyn->first));
      }
    }
  }
  return p;
}

bool RoutePattern::matches(const std::vector<std::string>& request) const {
  size_t i = 0;
  for (const auto& seg : segments) {
    // Must precede the length check, or a request that ends here would not match.
    if (seg.kind == Kind::kRest) return true;  // zero or more segments
    if (i >= request.size()) return false;
    if (seg.kind == Kind::kStatic && seg.text != request[i]) return false;
    ++i;
  }
  return i == request.size();
}

int RoutePattern::default_rank() const {
  size_t statics = 0;
  for (const auto& s : segments) statics += s.kind == Kind::kStatic;
  // Path: 0 static, 1 partial, 2 wild. Query: 0 static, 1 partial, 2 wild, 3 none; every
  // query parameter of a pattern is dynamic, so a query part is wild.
  int path = statics == segments.size() ? 0 : statics == 0 ? 2 : 1;
  int query_colour = query ? 2 : 3;
  // Four static segments out of five with a query give -12 + 4 + 2 = -6. "/" has no segments,
  // counts as static and, without a query, gives -12 + 0 + 3 = -9.
  return -12 + 4 * path + query_colour;
}

// Values are bound as they parse, so a false result can leave earlier parameters in the context.
bool bind_params(const RoutePattern& pattern, const std::vector<ParamSpec>& specs,
                 const std::vector<std::string>& request, std::optional<std::string_view> query,
                 Context& context) {
  size_t i = 0;
  for (const auto& seg : pattern.segments) {
    if (seg.kind == Kind::kStatic) {
      ++i;
      continue;
    }
    const ParamSpec* param_spec = find_spec(specs, seg.text);
    if (seg.kind == Kind::kRest) {
      // Declared as text: the raw remaining segments, judged by the handler.
      auto rest = (param_spec && param_spec->type == ParamType::kText)
                      ? std::optional(std::vector<std::string>(
                            request.begin() + static_cast<long>(i), request.end()))
                      : safe_rest(request, i);
      if (!rest) return false;
      context.bind(seg.text, ParamValue(std::move(*rest)));
      break;
    }
    auto value = parse_value(param_spec ? param_spec->type : ParamType::kText, request[i]);
    if (!value) return false;
    context.bind(seg.text, std::move(*value));
    ++i;
  }
  if (!pattern.query || pattern.query->empty()) return true;
  QueryPairs pairs = query ? query_pairs(*query) : QueryPairs{};
  for (const auto& name : *pattern.query) {
    const ParamSpec* param_spec = find_spec(specs, name);
    // An undeclared query parameter is optional text, so its absence does not decline the route.
    bool optional = param_spec ? param_spec->optional : true;
    const std::string* found = nullptr;
    for (const auto& [n, v] : pairs) {
      if (n == name) {
        found = &v;
        // The first of several equal names wins: "limit=1&limit=2" binds 1.
        break;
      }
    }
    std::optional<ParamValue> value;
    if (found) value = parse_value(param_spec ? param_spec->type : ParamType::kText, *found);
    if (!value) {
      // For an optional kI64 `limit`, "limit=abc" falls through to monostate, which
      // Context::optional turns into nullopt; if the parameter is strict, the same text declines
      // the route.
      if (!optional || (found && param_spec && param_spec->strict)) return false;
      value = ParamValue(std::monostate{});
    }
    context.bind(name, std::move(*value));
  }
  return true;
}

}  // namespace qx::server::http
