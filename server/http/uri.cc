/*
 * Takes a request target apart into decoded path segments and query pairs. The target is cut at
 * the first question mark, and each part is split on its raw separators before percent_decode runs
 * on the pieces, so an escaped separator stays data: "a%2Fb" is one segment, "a/b". A bad escape
 * fails the whole path but drops only its own pair from a query.
 */
#include "server/http/uri.h"

namespace qx::server::http {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 rejects it.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::vector<std::string>> path_segments(std::string_view path) {
  std::vector<std::string> segments;
  size_t pos = 0;
  // The last piece sets pos to size + 1, which ends the loop; empty pieces are skipped, so
  // "/a//b/" gives "a", "b".
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(pos, slash - pos);
    if (!piece.empty()) {
      auto decoded = percent_decode(piece);
      if (!decoded) return std::nullopt;
      if (!decoded->empty()) segments.push_back(std::move(*decoded));
    }
    pos = slash + 1;
  }
  return segments;
}

QueryPairs query_pairs(std::string_view query) {
  QueryPairs pairs;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(pos, amp - pos);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      // Without '=', eq is npos and the whole piece is the name; "a=b=c" splits at the first one,
      // giving "b=c".
      auto name = percent_decode(piece.substr(0, eq), true);
      auto value = eq == std::string_view::npos ? std::optional<std::string>(std::string())
                                                : percent_decode(piece.substr(eq + 1), true);
      if (name && value) pairs.emplace_back(std::move(*name), std::move(*value));
    }
    pos = amp + 1;
  }
  return pairs;
}

// The views point into the target's storage, which must outlive them. "/a?" has an empty query,
// "/a" none.
std::pair<std::string_view, std::optional<std::string_view>> split_target(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, std::nullopt};
  return {target.substr(0, q), target.substr(q + 1)};
}

}  // namespace qx::server::http
