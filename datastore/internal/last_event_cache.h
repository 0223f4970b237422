// LastEventCache: per bucket, the last event that the heartbeat path wrote (known), so that a
// steady stream of heartbeats needs no read of the table. A bucket without an entry, or with an
// unknown entry, has its last event read from the table. Owned by the store worker.
#pragma once

#include <optional>
#include <string_view>

#include "datastore/internal/access.h"
#include "datastore/internal/store_instance.h"
#include "models/event.h"

namespace qx::datastore {

class LastEventCache {
 public:
  // The known last event of the bucket, or nullptr (absent or unknown).
  const models::Event* known(std::string_view bucket_id) const;
  // Takes the entry out: the known event, or nothing. The bucket has no entry afterwards.
  std::optional<models::Event> take(std::string_view bucket_id);
  void set_known(std::string_view bucket_id, models::Event event);
  void mark_unknown(std::string_view bucket_id);
  void remove(std::string_view bucket_id);
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }

 private:
  StringMap<std::optional<models::Event>> entries_;  // nullopt: unknown
};

}  // namespace qx::datastore
