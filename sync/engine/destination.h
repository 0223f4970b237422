// Destination buckets of a copy: a push writes into the bucket of the same id; a pull writes
// into "{base}-synced-from-{origin}", found under its raw or sanitised name, as an older bucket
// of the same origin, or created, with the origin and the peer's device id kept in its data.
// Logs with the target qx_sync::sync.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/bucket.h"
#include "platform/result.h"
#include "sync/engine/access_method.h"

namespace qx::sync::engine {

inline constexpr std::string_view kOriginKey = "$qx.sync.origin";
inline constexpr std::string_view kOriginDeviceKey = "$qx.sync.origin_device_id";

// Trimmed, lower-cased (full Unicode), runs of characters other than a-z, 0-9, "-" and "_"
// made one "_", "_" trimmed; "unknown" when nothing is left.
std::string sanitize_origin(std::string_view text);

// The id contains "-synced-from-": a pulled copy, never copied on.
bool is_synced_from_bucket(std::string_view bucket_id);

// The bucket's id up to its first "-synced-from-" is `base` and its recorded origin sanitises
// to `sanitized_origin`.
bool matches_origin(std::string_view base, std::string_view sanitized_origin,
                    const models::Bucket& bucket);

// The destination bucket of `source` (as the destination returns it), or the reason it cannot
// be found or made. `origin_device_id` (pull only) is the peer's device id, which a created
// bucket records; whether a found one may take the peer's events is check_origin's question.
TextResult<models::Bucket> resolve_destination(AccessMethod& dest, const models::Bucket& source,
                                               bool push,
                                               const std::optional<std::string>& origin_device_id);

}  // namespace qx::sync::engine
