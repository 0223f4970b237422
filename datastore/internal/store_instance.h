// StoreInstance: the worker-side state of one open store beside its connection: the bucket
// cache, the signature of the bucket list at its last load, the schema version and the
// first-run flag. Owned by the worker thread (or by a one-off user such as history recovery);
// not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "datastore/internal/access.h"
#include "datastore/internal/published_longest.h"
#include "models/bucket.h"

namespace qx::datastore {

// The set of buckets as the database holds it: count and largest row id, which change on every
// creation and deletion because bucket row ids are never handed out twice (AUTOINCREMENT); for
// a buckets table without AUTOINCREMENT also the names in row-id order joined by line feeds.
// Fields, types and bounds of existing buckets do not change it.
struct BucketSignature {
  int64_t count = 0;
  int64_t max_id = 0;
  std::string names;
  friend bool operator==(const BucketSignature&, const BucketSignature&) = default;
};

// Hashing that lets a std::string-keyed map be searched with a string_view.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

struct StoreInstance {
  // Bucket id → bucket with `bid` and metadata bounds; `events` and `last_updated` absent.
  StringMap<models::Bucket> buckets;
  BucketSignature signature;
  int32_t schema_version = 0;
  // Whether ranged reads bound the start of their index range by `longest` (where nothing is
  // shared, or the background seeding of what is shared failed): only where no other
  // connection writes the file (a writer's own store, an immutable one), since another writer's
  // lengthened events would not raise the bound.
  bool bound_ranged_reads = false;
  // Bucket row → an upper bound of its longest event (endtime − starttime, in ns); absent: not
  // known yet, read from the table at the bucket's first ranged read. Raised by every write that
  // lengthens an event, never lowered (deletes leave it too large, which only widens the range).
  std::unordered_map<int64_t, int64_t> longest;
  // A writer: where it publishes the length of every event it stores, for the readers it opens
  // beside it, and where its own ranged reads take their bound from once its background
  // seeding is done (unbounded until then). A reader opened beside a writer of this process
  // (`reads_published`): where its ranged reads take their bound from, valid for the snapshot
  // that began after `published_seen` was read. None: nothing is shared.
  std::shared_ptr<PublishedLongest> published;
  bool reads_published = false;
  uint64_t published_seen = 0;
  // This opening created the schema; the legacy import reads and clears it.
  bool first_run = false;
};

}  // namespace qx::datastore
