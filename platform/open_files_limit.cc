#include "platform/open_files_limit.h"

#include <sys/resource.h>

namespace qx::platform {

void raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);  // refused: the old limit stays, which still serves
}

}  // namespace qx::platform
