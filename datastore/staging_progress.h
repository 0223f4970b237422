// StagingProgress: how far an export has been written into its staging file, so that a reader
// can copy the file while the store still writes it. The store's writer publishes the length
// the file holds after each write to it, the caller of the store marks the end, and the reader
// waits for bytes without polling. Shared by the three through a shared_ptr; thread-safe.
#pragma once

#include <cstdint>

#include "platform/mutex.h"

namespace qx::datastore {

class StagingProgress {
 public:
  enum class State { kWriting, kComplete, kFailed };
  struct Seen {
    uint64_t bytes;  // the file holds the export's first `bytes` bytes
    State state;
  };

  // Writer: the file now holds the export's first `bytes` bytes. False once the reader has
  // given up, which asks the writer to stop.
  bool publish(uint64_t bytes);
  // The caller of the store: the export is complete at the last published length, or failed.
  void finish(bool complete);

  // Reader: waits until the file holds at least `bytes` bytes or the export has ended.
  Seen wait_for(uint64_t bytes);
  // Reader: gives up (its client has gone); the writer stops at its next publish.
  void abandon();

 private:
  Mutex mu_;
  CondVar grown_;
  uint64_t bytes_ QX_GUARDED_BY(mu_) = 0;
  uint64_t wanted_ QX_GUARDED_BY(mu_) = UINT64_MAX;  // what a waiting reader waits for
  State state_ QX_GUARDED_BY(mu_) = State::kWriting;
  bool abandoned_ QX_GUARDED_BY(mu_) = false;
};

}  // namespace qx::datastore
