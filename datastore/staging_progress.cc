#include "datastore/staging_progress.h"

namespace qx::datastore {

bool StagingProgress::publish(uint64_t bytes) {
  MutexLock lock(mu_);
  bytes_ = bytes;
  // The writer publishes after every 8 KiB; the reader is woken only once its wait is over.
  if (bytes_ >= wanted_) {
    wanted_ = UINT64_MAX;
    grown_.notify_one();
  }
  return !abandoned_;
}

void StagingProgress::finish(bool complete) {
  MutexLock lock(mu_);
  state_ = complete ? State::kComplete : State::kFailed;
  grown_.notify_one();
}

StagingProgress::Seen StagingProgress::wait_for(uint64_t bytes) {
  MutexLock lock(mu_);
  wanted_ = bytes;
  grown_.wait(mu_, [&]() QX_REQUIRES(mu_) { return bytes_ >= bytes || state_ != State::kWriting; });
  wanted_ = UINT64_MAX;
  return Seen{bytes_, state_};
}

void StagingProgress::abandon() {
  MutexLock lock(mu_);
  abandoned_ = true;
}

}  // namespace qx::datastore
