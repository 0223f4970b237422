// Programs that tests start and stop themselves, by pid: spawning with the test's own
// environment (so temporary XDG_* and HOME roots carry over) and stopping with SIGTERM, then
// SIGKILL when the program has not ended within a grace period.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qx::testing {

// Starts `argv` (argv[0] is the program's path) with its standard output on `stdout_fd` when
// that is not negative. The pid, or -1.
pid_t spawn_program(const std::vector<std::string>& argv, int stdout_fd = -1);

// SIGTERM, then SIGKILL after `grace`; reaps the program. Does nothing for pid -1.
void stop_program(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(1));

// A loopback port that nobody listens on, and that no other test process running at the same
// time is given (until this process ends): connections to it are refused until some program
// binds it.
uint16_t free_port();

// Whether a TCP connection to 127.0.0.1:`port` succeeds within `timeout`, trying every 20 ms.
bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout);

}  // namespace qx::testing
