/*
 * Answers who this server is; the host name is asked of the system on each call, the profile is
 * shared under one lock.
 */
#include "server/identity.h"

#include <unistd.h>

#include <mutex>

namespace qx::server {

namespace {
std::mutex profile_mu;
std::string recorded_profile;  // Guarded by profile_mu; process-wide by nature
}  // namespace

std::string get_hostname() {
  // The zeroed buffer's last byte is never offered to gethostname, so the text stays terminated.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  return buf;
}

std::string get_version() { return "v0.1.0"; }

std::string get_profile() {
  std::lock_guard lock(profile_mu);
  return recorded_profile.empty() ? "default" : recorded_profile;
}

void set_profile(std::string profile) {
  std::lock_guard lock(profile_mu);
  recorded_profile = std::move(profile);
}

}  // namespace qx::server
