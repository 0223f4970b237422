/*
 * Converts intervals to and from "start/end" text, leaving each half to the strict reader and the
 * offset writer of time_text. The two times are taken in the order written, without being
 * compared.
 */
#include <string>
#include <string_view>

#include "models/time_interval.h"
#include "models/time_text.h"

namespace qx::models {

std::optional<TimeInterval> TimeInterval::parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto start = parse_time_strict(text.substr(0, slash));
  if (!start) return std::nullopt;
  auto end = parse_time_strict(text.substr(slash + 1));
  if (!end) return std::nullopt;
  return TimeInterval{*start, *end};
}

std::string TimeInterval::to_string() const {
  std::string out;
  // Room for two times of at most 38 characters and the slash, 77 in all.
  out.reserve(80);
  write_time_offset(start, out);
  out.push_back('/');
  write_time_offset(end, out);
  return out;
}

}  // namespace qx::models
