// The background seeding of a writer's longest-event bounds: right after the store opens, the
// longest event of every bucket is read on a read-only connection of its own and handed to the
// writer's PublishedLongest (seed_all), so that no ranged read waits for a visit of its
// bucket's events; until it is done the writer's ranged reads go unbounded. The store worker
// owns it: dropping it interrupts a running read and waits for its thread.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "datastore/internal/access.h"
#include "datastore/internal/published_longest.h"
#include "datastore/internal/quick_check.h"
#include "platform/result.h"

namespace qx::datastore {

inline constexpr char kSeedingThreadName[] = "qx-store-bounds";

class LongestSeeding {
 public:
  LongestSeeding() = default;
  LongestSeeding(const LongestSeeding&) = delete;
  LongestSeeding& operator=(const LongestSeeding&) = delete;
  ~LongestSeeding() { stop(); }

  // Starts the seeding of `published` from the file at `path` (once) and returns at once. Its
  // end is logged under qx_datastore::worker: "Read the longest event of {} buckets in {}ms"
  // (debug), or a failure to read as a warning, which marks the seeding failed. Error:
  // the system's reason why no thread could be started (the seeding is then marked failed).
  Result<void, std::string> start(std::string path, std::shared_ptr<PublishedLongest> published);
  // Interrupts the seeding and waits for its thread; nothing when none runs.
  void stop();

 private:
  CheckInterrupt interrupt_;
  std::jthread thread_;  // last: joined before the interrupt goes
};

}  // namespace qx::datastore
