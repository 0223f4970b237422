/*
 * Breaks the time into local fields and formats them in a fixed buffer; text over 127 bytes comes
 * back empty.
 */
#include "platform/local_time.h"

#include <time.h>

namespace qx::platform {

std::string format_local_time(std::chrono::system_clock::time_point when, const char* pattern) {
  time_t seconds = std::chrono::system_clock::to_time_t(when);
  tm local{};
  localtime_r(&seconds, &local);
  char buf[128];
  size_t n = strftime(buf, sizeof buf, pattern, &local);
  return std::string(buf, n);
}

}  // namespace qx::platform
