/*
 * Finds per-user folders from environment variables with fallbacks, and reads the host name and
 * process id. The data and configuration folders try their own XDG variable first and otherwise
 * build on home_dir, so HOME alone moves both when those are unset. No folder is created or
 * checked for existence.
 */
#include "platform/known_folders.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace qx::platform {
namespace {

// An environment variable that is set to an absolute path; relative values are ignored as the
// XDG rules require.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  std::vector<char> buf(16384);
  passwd pw;
  passwd* result = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and then leaves `result` null, so both
  // are tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] == '/')
    return std::filesystem::path(result->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> local_data_dir() {
  if (auto dir = absolute_env("XDG_DATA_HOME")) return dir;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> roaming_data_dir() {
  if (auto dir = absolute_env("XDG_CONFIG_HOME")) return dir;
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

std::string host_name() {
  if (const char* stand_in = getenv("QX_TEST_HOSTNAME"); stand_in != nullptr && *stand_in != '\0')
    return stand_in;
  char buf[HOST_NAME_MAX + 1] = {};
  // The size passed leaves out the last byte, which stays zero: gethostname need not terminate a
  // name that it cuts short.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

long process_id() { return static_cast<long>(getpid()); }

}  // namespace qx::platform
