/*
 * Chooses the local time zone, caches it, and converts and formats times with it. to_local and
 * format_local_time both ask local_zone, which runs resolve_local_zone again when $TZ differs from
 * the cached value. If no zone is found at all, both treat the time as UTC.
 */
#include "platform/local_zone.h"

#include <stdlib.h>

#include <exception>
#include <string>

#include "platform/mutex.h"

namespace qx::platform {
namespace {

// locate_zone throws for an unknown name; that becomes nullptr here, so the caller can go on to
// its next choice.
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
    // ":Europe/Paris" is looked up as "Europe/Paris"; a lone ":" leaves an empty name, which falls
    // through to the system's zone.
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
  // Resolved again only when $TZ changes (tests set it), so a call costs one getenv.
  static Mutex mu;
  static std::optional<std::string> cached_tz QX_GUARDED_BY(mu);
  static const date::time_zone* cached_zone QX_GUARDED_BY(mu) = nullptr;
  static bool resolved QX_GUARDED_BY(mu) = false;
  const char* tz = ::getenv("TZ");
  std::optional<std::string_view> now = tz ? std::optional<std::string_view>(tz) : std::nullopt;
  MutexLock lock(mu);
  // `resolved` is needed for a first call with $TZ unset: cached_tz and `now` are then both empty
  // and compare equal.
  if (!resolved || cached_tz != now) {
    cached_zone = resolve_local_zone(now);
    cached_tz = now ? std::optional<std::string>(*now) : std::nullopt;
    resolved = true;
  }
  return cached_zone;
}

date::local_time<std::chrono::system_clock::duration> to_local(
    std::chrono::system_clock::time_point t) {
  if (const auto* zone = local_zone()) return zone->to_local(t);
  return date::local_time<std::chrono::system_clock::duration>(t.time_since_epoch());
}

std::string format_local_time(std::chrono::system_clock::time_point t, const char* format) {
  // Whole seconds keep %S free of a fraction; floor also rounds down before 1970, so -0.5 s
  // becomes -1 s.
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  // A zoned time, so that %z and %Z name the zone's offset at that instant.
  if (const auto* zone = local_zone()) return date::format(format, date::make_zoned(zone, seconds));
  return date::format(format, seconds);
}

}  // namespace qx::platform
