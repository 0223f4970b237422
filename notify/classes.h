// The class list that categorises events: the server setting "classes" behind a 300 s cache,
// else the built-in list; and the server setting "always_active_pattern".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "notify/config.h"
#include "notify/service_env.h"
#include "platform/mutex.h"

namespace qx::notify {

// The thirteen built-in classes, in their fixed order.
const std::vector<client::ClassRule>& builtin_classes();

inline constexpr std::chrono::seconds kClassCacheLifetime{300};

class ClassCache {
 public:
  ClassCache(const ServiceClock& clock, const ServerApi& api) : clock_(clock), api_(api) {}

  // The server's list (possibly empty), fetched at most once per 300 s whatever the outcome:
  // a failed or unreadable fetch is logged and counts as empty. The lock is not held while
  // the server is asked, so two threads that miss together both ask; the later store wins.
  std::vector<ClassSetting> fetch_server_classes();
  // The server's (name, rule) pairs in list order, or the built-in classes when it has none.
  std::vector<client::ClassRule> get_classes();

 private:
  struct Entry {
    SysTime fetched;
    std::vector<ClassSetting> classes;
  };

  const ServiceClock& clock_;
  const ServerApi& api_;
  SharedMutex mu_;
  std::optional<Entry> entry_ QX_GUARDED_BY(mu_);
};

// The trimmed setting (Unicode white space at both ends), nothing when unset, blank, not a
// string or unreadable (the last with a warning). Not cached.
std::optional<std::string> fetch_always_active_pattern(const ServerApi& api);

}  // namespace qx::notify
