// What a test learns of a program it started from /proc: CPU time, open descriptors and their
// limit; setting that limit, before the start (inherited) or on the running program; and a
// program starved of descriptors by connections that a test holds open.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace qx::testing {

// The user and system CPU time the process has used, in seconds; -1 when it cannot be read.
double cpu_seconds(pid_t pid);

// The number of descriptors the process holds open; -1 when it cannot be read.
int open_descriptors(pid_t pid);

struct DescriptorLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// The process's limit of open descriptors as /proc/<pid>/limits shows it.
std::optional<DescriptorLimit> descriptor_limit(pid_t pid);

// Lowers the soft descriptor limit of this process (never its hard one) for the life of the
// object, so that the programs it starts meanwhile inherit the lower value.
class ScopedSoftDescriptorLimit {
 public:
  explicit ScopedSoftDescriptorLimit(uint64_t soft);
  ~ScopedSoftDescriptorLimit();
  ScopedSoftDescriptorLimit(const ScopedSoftDescriptorLimit&) = delete;
  ScopedSoftDescriptorLimit& operator=(const ScopedSoftDescriptorLimit&) = delete;

  // Whether the soft limit is now below the hard one (false: the hard one is too low already).
  bool lowered() const { return lowered_; }
  uint64_t hard() const { return saved_.hard; }

 private:
  DescriptorLimit saved_;
  bool lowered_ = false;
};

struct Starvation {
  bool starved = false;  // the process's descriptors filled its limit
  double cpu = -1;       // the CPU seconds it used during the window meanwhile
  double seconds = 0;    // the wall time of the whole run, from the limit's change
};

// Sets the running process's descriptor limit, soft and hard, a little above what it holds (at
// least 64), so that raising its soft limit cannot help; opens connections to 127.0.0.1:port
// until it has no descriptor left and some more wait in its backlog; once its descriptors are
// all taken, measures its CPU time over `window`; then closes the connections.
Starvation starve_of_descriptors(pid_t pid, uint16_t port, std::chrono::milliseconds window);

}  // namespace qx::testing
