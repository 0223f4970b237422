/*
 * Keeps termination signals pending until code asks for them, then takes them synchronously.
 * block_termination_signals comes first, since both waits rely on its mask:
 * wait_termination_signal returns the number to its caller, while sleep_or_terminate ends the
 * process by that signal.
 */
#include "platform/termination_signals.h"

#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

namespace qx::platform {
namespace {

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

Result<void, std::string> block_termination_signals() {
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return Err(std::string(strerror(errno)));
  sigset_t set = termination_set();
  // This call returns its error number and leaves errno alone, hence strerror(rc).
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Err(std::string(strerror(rc)));
  }
  return {};
}

bool termination_signals_blocked() {
  sigset_t current;
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0) return false;
  return sigismember(&current, SIGINT) == 1 && sigismember(&current, SIGTERM) == 1 &&
         sigismember(&current, SIGHUP) == 1;
}

Result<int, std::string> wait_termination_signal() {
  sigset_t set = termination_set();
  int signal = 0;
  if (int rc = ::sigwait(&set, &signal); rc != 0) return Err(std::string(strerror(rc)));
  return signal;
}

void sleep_or_terminate(std::chrono::nanoseconds duration) {
  using namespace std::chrono;
  // A fixed deadline keeps interruptions from lengthening the sleep: each pass waits only for what
  // is left.
  const auto deadline = steady_clock::now() + duration;
  sigset_t set = termination_set();
  for (;;) {
    const auto left = deadline - steady_clock::now();
    if (left <= nanoseconds::zero()) return;
    // Splits the rest for timespec: 1.5 s left becomes 1 s and 500000000 ns.
    const auto secs = duration_cast<seconds>(left);
    timespec timeout{static_cast<time_t>(secs.count()),
                     static_cast<long>(duration_cast<nanoseconds>(left - secs).count())};
    const int taken = ::sigtimedwait(&set, nullptr, &timeout);
    if (taken > 0) {
      ::signal(taken, SIG_DFL);
      // sigtimedwait has already consumed the signal, so it is raised again; it must be unblocked
      // first, or it would only stay pending.
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, taken);
      ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(taken);
      std::_Exit(128 + taken);  // not reached: the default action ends the process
    }
    // EAGAIN: the time is up; EINTR: another signal, wait on.
  }
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return fmt::format("signal {}", signal);
  }
}

}  // namespace qx::platform
