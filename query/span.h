// Span: where a token or syntax-tree node stands in a query text, as byte offsets [lo, hi) into
// the whole UTF-8 text and the line (from 1) on which it begins. A value type.
#pragma once

#include <cstddef>
#include <string>

namespace qx::query {

struct Span {
  std::size_t lo = 0;
  std::size_t hi = 0;
  std::size_t line = 1;

  // "Span { lo: 4, hi: 5, line: 1 }"
  std::string debug_text() const;

  friend bool operator==(const Span&, const Span&) = default;
};

}  // namespace qx::query
