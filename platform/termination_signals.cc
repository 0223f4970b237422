#include "platform/termination_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>

namespace qx::platform {

namespace {

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::atomic<bool> watcher_running{false};

}  // namespace

Result<void, std::string> block_termination_signals() {
  sigset_t set = termination_set();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Err(std::string("cannot block SIGINT and SIGTERM: ") + std::strerror(rc));
  }
  return {};
}

Result<std::unique_ptr<TerminationWatcher>, std::string> TerminationWatcher::start(
    std::function<void(int)> on_signal) {
  sigset_t current;
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  if (sigismember(&current, SIGINT) != 1 || sigismember(&current, SIGTERM) != 1) {
    return Err(std::string("SIGINT and SIGTERM must be blocked before the handler starts"));
  }
  if (watcher_running.exchange(true)) {
    return Err(std::string("a termination signal handler is already installed"));
  }
  return std::unique_ptr<TerminationWatcher>(new TerminationWatcher(std::move(on_signal)));
}

TerminationWatcher::TerminationWatcher(std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)), thread_([this] { run(); }) {}

TerminationWatcher::~TerminationWatcher() {
  stopping_.store(true);
  // A signal aimed at this thread alone wakes its sigwait.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
  watcher_running.store(false);
}

void TerminationWatcher::run() {
  const sigset_t set = termination_set();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (stopping_.load()) return;
    on_signal_(sig);
  }
}

}  // namespace qx::platform
