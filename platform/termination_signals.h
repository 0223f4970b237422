// The Linux form of console control events: SIGINT, SIGTERM and SIGHUP are blocked in every
// thread (the mask is set in main before any thread exists, and threads inherit it) and taken
// one at a time by a thread that waits for them with sigwait, so no handler runs in signal
// context. SIGPIPE is ignored, so writing to a closed pipe is an EPIPE error of that write.
#pragma once

#include <chrono>
#include <string>

#include "platform/result.h"

namespace qx::platform {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and ignores SIGPIPE. Call in main
// before any thread starts. The error is the system's reason.
Result<void, std::string> block_termination_signals();

// Whether the calling thread has all three blocked (set up by block_termination_signals).
bool termination_signals_blocked();

// Waits until one of the three is pending and takes it; the signal number. Takes one signal
// per call (a signal that arrives twice before it is taken counts once, as the kernel keeps
// one pending instance).
Result<int, std::string> wait_termination_signal();

// Sleeps for `duration` unless one of the three arrives first; then the process ends as that
// signal's default action would end it. For waits before the signal-taking thread runs, so
// that Ctrl-C still stops a program that is waiting at start-up.
void sleep_or_terminate(std::chrono::nanoseconds duration);

// "SIGINT", "SIGTERM", "SIGHUP" (else "signal {n}").
std::string signal_name(int signal);

}  // namespace qx::platform
