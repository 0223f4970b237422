#include "platform/local_zone.h"

#include <stdlib.h>

#include <exception>

namespace qx::platform {
namespace {

const date::time_zone* try_locate(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

const date::time_zone* resolve_local_zone(std::optional<std::string_view> tz) {
  if (tz) {
    std::string_view name = *tz;
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (const auto* zone = try_locate(name)) return zone;
  }
  try {
    if (const auto* zone = date::current_zone()) return zone;
  } catch (const std::exception&) {
    // No readable /etc/localtime: UTC below.
  }
  return try_locate("UTC");
}

const date::time_zone* local_zone() {
  static const date::time_zone* const zone = [] {
    const char* tz = ::getenv("TZ");
    return resolve_local_zone(tz ? std::optional<std::string_view>(tz) : std::nullopt);
  }();
  return zone;
}

date::local_time<std::chrono::system_clock::duration> to_local(
    std::chrono::system_clock::time_point t) {
  if (const auto* zone = local_zone()) return zone->to_local(t);
  return date::local_time<std::chrono::system_clock::duration>(t.time_since_epoch());
}

}  // namespace qx::platform
