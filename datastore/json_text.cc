#include "datastore/internal/json_text.h"

#include <fmt/format.h>

#include <utility>

#include "models/json/reader.h"
#include "models/json/utf8.h"
#include "models/json/writer.h"

namespace qx::datastore {
namespace {

// Whether `value` nests at most `levels` arrays and objects, itself counted. The walk stops one
// level past the limit, so it stays shallow whatever the value.
bool nests_within(const models::Json& value, int levels) {
  if (!value.is_structured()) return true;
  if (levels == 0) return false;
  for (const models::Json& member : value) {
    if (!nests_within(member, levels - 1)) return false;
  }
  return true;
}

}  // namespace

Result<std::string, std::string> json_text(const models::Json& value) {
  constexpr int kLevels = models::json::Reader::kMaxDepth;
  if (!nests_within(value, kLevels)) {
    return Err(fmt::format("nested more than {} levels deep", kLevels));
  }
  std::string text = models::json::to_text(value);
  // Outside strings the text is ASCII: it is UTF-8 exactly when every key and string is.
  if (!models::json::is_valid_utf8(text)) return Err(std::string("a string is not valid UTF-8"));
  return text;
}

Result<models::Json, std::string> parse_json_object(std::string_view text) {
  auto value = models::json::read_document<models::Json>(
      text, [](models::json::Reader& r, models::Json& out) { return r.read_object(out); });
  if (!value) return Err(value.error().message);
  return std::move(*value);
}

}  // namespace qx::datastore
