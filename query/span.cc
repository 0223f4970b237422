/*
 * Formats a span as text; doubled braces print as single ones.
 */
#include "query/span.h"

#include <fmt/format.h>

namespace qx::query {

std::string Span::debug_text() const {
  return fmt::format("Span {{ lo: {}, hi: {}, line: {} }}", lo, hi, line);
}

}  // namespace qx::query
