#include "platform/exit_deadline.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace qx::platform {
namespace {

using namespace std::chrono_literals;

struct Ended {
  int status = -1;   // the exit status, -1 when ended by a signal (SIGALRM: no end in 20 s)
  std::string said;  // what the expiry wrote
  std::chrono::steady_clock::duration took{};
};

// Runs a child that arms a deadline of `limit` and then waits `wait` (or ends with 0).
Ended run_child(std::chrono::milliseconds limit, std::chrono::milliseconds wait) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    ::close(ends[0]);
    {
      ExitDeadline deadline(limit, 7, [fd = ends[1]] { (void)!::write(fd, "expired", 7); });
      std::this_thread::sleep_for(wait);
    }
    std::_Exit(0);
  }
  ::close(ends[1]);
  Ended out;
  char buf[64];
  for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) out.said.append(buf, n);
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.took = std::chrono::steady_clock::now() - start;
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(ExitDeadline, EndsAWaitThatOutlastsItAndLetsAnEarlierEndGo) {
  Ended stuck = run_child(100ms, 60s);
  EXPECT_EQ(stuck.status, 7);
  EXPECT_EQ(stuck.said, "expired");

  Ended in_time = run_child(10s, 0ms);
  EXPECT_EQ(in_time.status, 0);
  EXPECT_EQ(in_time.said, "");
  EXPECT_LT(in_time.took, 5s);  // disarming does not wait for the limit
}

}  // namespace
}  // namespace qx::platform
