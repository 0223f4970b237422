// PublishedLongest: the longest-event bounds a writer's store worker shares with the readers it
// opens beside it in this process, so that their ranged reads can start the index range near
// the window too. Thread-safe.
//
// Why a reader may trust it. The writer raises a bucket's `raised` to the length of every event
// it stores or lengthens before the commit that makes that event visible (it is raised while
// the write runs, inside the transaction). A reader seeds a bucket once with the longest event
// of its own snapshot S. A snapshot S' that began after the seeding holds only rows that the
// writer wrote since this object exists (covered by `raised`, raised before they committed,
// hence before S' began) or rows left unchanged since then, which were in the file all along
// and so in S (S began before the seeding, the seeding before S'). The single-instance lock
// of the programs keeps other processes from writing the file. A snapshot that began before
// the seeding may still hold a long event deleted before S, so a reader takes a bucket's bound
// only when its seeding happened before the reader's snapshot: it reads `sequence()` before the
// first statement of its transaction and passes it to `bound`.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "datastore/internal/access.h"
#include "platform/mutex.h"

namespace qx::datastore {

class PublishedLongest {
 public:
  // Writer: an event of `duration` ns is about to become visible in bucket row `bid`.
  void raise(int64_t bid, int64_t duration);
  // Reader: read before the snapshot the bounds will serve begins.
  uint64_t sequence() const;
  // Reader: an upper bound of the longest event of `bid` valid for a snapshot that began after
  // `sequence()` returned `seen`; none when the bucket was not seeded before then.
  std::optional<int64_t> bound(int64_t bid, uint64_t seen) const;
  // Reader: the longest event of `bid` in its current snapshot. A bucket is seeded once.
  void seed(int64_t bid, int64_t longest);

 private:
  struct Entry {
    int64_t raised = 0;
    std::optional<int64_t> seeded;
    uint64_t seeded_at = 0;  // the sequence number the seeding took
  };
  mutable Mutex mu_;
  std::unordered_map<int64_t, Entry> entries_ QX_GUARDED_BY(mu_);
  uint64_t sequence_ QX_GUARDED_BY(mu_) = 0;
};

}  // namespace qx::datastore
