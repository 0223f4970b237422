/*
 * A thread waits on a channel that carries no values: closing it disarms the deadline, a time-out
 * ends the process.
 */
#include "platform/exit_deadline.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qx::platform {

ExitDeadline::ExitDeadline(std::chrono::nanoseconds limit, int exit_status,
                           std::function<void()> on_expiry)
    : thread_([this, deadline = Channel<bool>::Clock::now() + limit, exit_status,
               on_expiry = std::move(on_expiry)] {
        if (disarm_.receive_until(deadline).status != ReceiveStatus::kTimeout) return;
        if (on_expiry) on_expiry();
        std::fflush(nullptr);
        std::_Exit(exit_status);
      }) {}

// Must precede the member's join, which would otherwise wait for the deadline.
ExitDeadline::~ExitDeadline() { disarm_.close(); }

}  // namespace qx::platform
