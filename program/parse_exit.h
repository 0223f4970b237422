// ParseExit: what a program's command-line parser answers instead of options (help, the version
// or a usage error), with the texts for standard output and standard error and the exit status.
#pragma once

#include <string>

namespace qx::program {

// The exit status of a usage error.
inline constexpr int kUsageExitStatus = 2;

struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

}  // namespace qx::program
