// Ctrl-C in its Linux form: SIGINT and SIGTERM are blocked in every thread (block them in main
// before the first thread starts, so that every thread inherits the mask) and taken by one
// thread that waits for them with sigwait and calls a handler for each one. Nothing runs in
// signal context. One watcher per process.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/result.h"

namespace qx::platform {

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts later).
Result<void, std::string> block_termination_signals();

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
