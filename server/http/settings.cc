/*
 * Chooses the size limit a request body is read under: the Content-Type is parsed, matched to a
 * limit name, and that name looked up in the configured map.
 */
#include "server/http/settings.h"

#include "server/http/media_type.h"

namespace qx::server::http {

uint64_t Limits::for_content_type(std::string_view content_type) const {
  std::string_view name = "bytes";
  if (auto type = MediaType::parse(content_type)) {
    if (type->is_json()) {
      name = "json";
    } else if (type->is("multipart", "form-data")) {
      name = "data-form";
    } else if (type->is("application", "x-www-form-urlencoded")) {
      name = "form";
    } else if (type->is("text", "plain")) {
      name = "string";
    } else if (type->is("application", "msgpack")) {
      name = "msgpack";
    }
  }
  auto it = by_name.find(name);
  // A name absent from the map yields 0, not the "bytes" limit.
  return it == by_name.end() ? 0 : it->second;
}

}  // namespace qx::server::http
