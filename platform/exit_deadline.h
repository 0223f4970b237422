// ExitDeadline: ends the process when it is still alive a time limit after the object was made,
// for waits that must not outlast a shut-down (a store's final commit on a disk that hangs).
// Destroying the object in time disarms it. One thread per object, which waits on a channel.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/channel.h"

namespace qx::platform {

class ExitDeadline {
 public:
  // Past `limit`, calls `on_expiry` (to say why) and ends the process with `exit_status`,
  // without unwinding or running exit handlers.
  ExitDeadline(std::chrono::nanoseconds limit, int exit_status, std::function<void()> on_expiry);
  ~ExitDeadline();
  ExitDeadline(const ExitDeadline&) = delete;
  ExitDeadline& operator=(const ExitDeadline&) = delete;

 private:
  Channel<bool> disarm_;
  std::jthread thread_;  // declared last: started after the channel it waits on
};

}  // namespace qx::platform
