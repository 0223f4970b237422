/*
 * Collects what write_value emits for a value into one string.
 */
#include "models/json/writer.h"

#include <string>

namespace qx::models::json {

std::string to_text(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace qx::models::json
