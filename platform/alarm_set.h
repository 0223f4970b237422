// AlarmSet: a fixed number of one-shot alarms and one watcher that sleeps until one of them goes
// off. Arming or disarming an alarm is one system call and wakes nobody, so a thread can set an
// alarm around every piece of work that might run long, and the watcher is woken only when one
// does (Linux timerfds under one poll). Each alarm is armed and disarmed by one thread at a time,
// wait() is called by one thread; interrupt() from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace qx::platform {

class AlarmSet {
 public:
  // `count` alarms, none armed. Error: the system's reason (out of descriptors).
  static Result<std::unique_ptr<AlarmSet>, std::string> create(size_t count);
  AlarmSet(const AlarmSet&) = delete;
  AlarmSet& operator=(const AlarmSet&) = delete;

  size_t size() const { return timers_.size(); }
  // Alarm `alarm` goes off once, `delay` from now (replacing an earlier setting).
  void arm(size_t alarm, std::chrono::nanoseconds delay);
  // Takes the alarm back. One that went off before still ends the next wait().
  void disarm(size_t alarm);
  // Sleeps until an alarm goes off, `timeout` passes (none: no limit) or interrupt() is called;
  // an interrupt() since the last wait() ends it at once. Resets what went off.
  void wait(std::optional<std::chrono::nanoseconds> timeout);
  void interrupt();

 private:
  AlarmSet(std::vector<UniqueFd> timers, UniqueFd wake);

  std::vector<UniqueFd> timers_;
  UniqueFd wake_;
};

}  // namespace qx::platform
