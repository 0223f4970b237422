#include "datastore/staging_progress.h"

namespace qx::datastore {

bool StagingProgress::publish(uint64_t bytes) {
  std::lock_guard lock(mu_);
  bytes_ = bytes;
  // The writer publishes after every 8 KiB; the reader is woken only once its wait is over.
  if (bytes_ >= wanted_) {
    wanted_ = UINT64_MAX;
    grown_.notify_one();
  }
  return !abandoned_;
}

void StagingProgress::finish(bool complete) {
  std::lock_guard lock(mu_);
  state_ = complete ? State::kComplete : State::kFailed;
  grown_.notify_one();
}

StagingProgress::Seen StagingProgress::wait_for(uint64_t bytes) {
  std::unique_lock lock(mu_);
  while (bytes_ < bytes && state_ == State::kWriting) {
    wanted_ = bytes;
    grown_.wait(lock);
  }
  wanted_ = UINT64_MAX;
  return Seen{bytes_, state_};
}

void StagingProgress::abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
}

}  // namespace qx::datastore
