/*
 * Reads a process's CPU time, descriptor count and descriptor limit from /proc, and changes that
 * limit. starve_of_descriptors joins these: it pins the target's limit a little above its present
 * use, fills it with loopback connections, and takes the CPU time before and after a sleep. A
 * /proc file that cannot be read gives empty text, which the parsers turn into -1 or nullopt.
 */
#include "tests/support/process_resources.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"

namespace qx::testing {

namespace {

std::string proc_file(pid_t pid, const char* name) {
  return read_file("/proc/" + std::to_string(pid) + "/" + name);
}

}  // namespace

double cpu_seconds(pid_t pid) {
  // The command name in parentheses may hold spaces; the fields after it are numbered from 3.
  const std::string stat = proc_file(pid, "stat");
  // The last ')' ends the name even if the name holds one: in "7 (a) b) S 1" the fields start at
  // S.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
  }
  // Text that ends before field 15 leaves the stream failed.
  if (!fields) return -1;
  // Both counts are in clock ticks: at 100 ticks a second, 150 + 50 make 2 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int open_descriptors(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return -1;
  return static_cast<int>(std::distance(it, std::filesystem::directory_iterator()));
}

std::optional<DescriptorLimit> descriptor_limit(pid_t pid) {
  std::istringstream lines(proc_file(pid, "limits"));
  std::string line;
  constexpr std::string_view kName = "Max open files";
  while (std::getline(lines, line)) {
    if (!line.starts_with(kName)) continue;
    std::istringstream values(line.substr(kName.size()));
    DescriptorLimit limit;
    // A value shown as "unlimited" does not parse as a number, so the result is nullopt.
    if (values >> limit.soft >> limit.hard) return limit;
  }
  return std::nullopt;
}

ScopedSoftDescriptorLimit::ScopedSoftDescriptorLimit(uint64_t soft) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  saved_ = {limit.rlim_cur, limit.rlim_max};
  // Nothing is changed here and lowered_ stays false, so the destructor leaves the limit alone
  // too.
  if (soft >= limit.rlim_max) return;
  limit.rlim_cur = soft;
  lowered_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

ScopedSoftDescriptorLimit::~ScopedSoftDescriptorLimit() {
  if (!lowered_) return;
  rlimit limit{saved_.soft, saved_.hard};
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

Starvation starve_of_descriptors(pid_t pid, uint16_t port, std::chrono::milliseconds window) {
  using namespace std::chrono_literals;
  Starvation out;
  const int held_before = open_descriptors(pid);
  if (held_before < 0) return out;
  // A target holding 10 descriptors gets a limit of 64, one holding 100 gets 116.
  const rlim_t limit = std::max<rlim_t>(64, static_cast<rlim_t>(held_before) + 16);
  const rlimit fixed{limit, limit};
  if (::prlimit(pid, RLIMIT_NOFILE, &fixed, nullptr) != 0) return out;
  const auto began = std::chrono::steady_clock::now();
  // Those beyond the limit wait in the backlog, which makes every accept fail at once.
  std::vector<platform::UniqueFd> held;
  // With 10 held and a limit of 64, i runs from 10 to 103: 54 connections to fill the limit and 40
  // more.
  for (rlim_t i = static_cast<rlim_t>(held_before); i < limit + 40; ++i) {
    held.emplace_back(connect_loopback(port));
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(out.starved = open_descriptors(pid) >= static_cast<int>(limit)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  if (out.starved) {
    const double before = cpu_seconds(pid);
    std::this_thread::sleep_for(window);
    out.cpu = cpu_seconds(pid) - before;
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return out;
}

}  // namespace qx::testing
