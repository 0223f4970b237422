// The Linux form of console control events: SIGINT, SIGTERM and SIGHUP are blocked in every
// thread (the mask is set in main before any thread exists, and threads inherit it) and taken
// one at a time by a thread that waits for them with sigwait, so no handler runs in signal
// context. SIGPIPE is ignored, so writing to a closed pipe is an EPIPE error of that write.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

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

// A thread that takes the three signals with sigwait and calls a handler for each one, for
// programs whose loops wait on a channel that the handler signals. One watcher per process.
class TerminationWatcher {
 public:
  // Starts the waiting thread; `on_signal` is called on it with the signal number each time.
  // Fails when the signals are not blocked in the calling thread (they would kill the process
  // or reach another thread) or a watcher already runs.
  static Result<std::unique_ptr<TerminationWatcher>, std::string> start(
      std::function<void(int)> on_signal);
  // Stops and joins the thread.
  ~TerminationWatcher();
  TerminationWatcher(const TerminationWatcher&) = delete;
  TerminationWatcher& operator=(const TerminationWatcher&) = delete;

 private:
  explicit TerminationWatcher(std::function<void(int)> on_signal);
  void run();

  std::function<void(int)> on_signal_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // declared last: started after the members it reads
};

}  // namespace qx::platform
