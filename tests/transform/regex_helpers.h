// The result of a regex search as text, for the regex tests.
#pragma once

#include <string>

#include "transform/regex.h"

namespace qx::transform::testing {

// "match", "no match", or "error: " and the message.
inline std::string outcome(const Result<bool, RegexMatchError>& r) {
  if (!r) return "error: " + r.error().message;
  return *r ? "match" : "no match";
}

}  // namespace qx::transform::testing
