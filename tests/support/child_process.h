// Forked helpers for tests of inter-process behaviour (locks): a child that takes something,
// reports whether it got it, and holds it until it is killed.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qx::testing {

// Forks a child that calls `take()` and keeps its result alive until it is killed; the child
// answers on a pipe whether the result tested true. Returns the child's pid once it holds, or
// -1 (the child already reaped) when it failed.
template <class Take>
pid_t hold_in_child(Take take) {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    auto held = take();
    const char answer = held ? 'y' : 'n';
    (void)!::write(ends[1], &answer, 1);  // the parent reads a failure from a closed pipe too
    for (;;) ::pause();
  }
  ::close(ends[1]);
  char answer = 0;
  const bool holds = pid > 0 && ::read(ends[0], &answer, 1) == 1 && answer == 'y';
  ::close(ends[0]);
  if (!holds && pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return holds ? pid : -1;
}

// SIGKILL and reap.
inline void kill_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace qx::testing
