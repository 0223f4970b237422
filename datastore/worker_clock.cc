#include "datastore/worker_clock.h"

namespace qx::datastore {

std::shared_ptr<const WorkerClock> steady_worker_clock() {
  // One immutable instance serves every worker; it holds no state.
  static const std::shared_ptr<const WorkerClock> clock = std::make_shared<SteadyWorkerClock>();
  return clock;
}

}  // namespace qx::datastore
