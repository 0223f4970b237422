// The logging facade: records of (level, target, message). Targets are the module paths of the
// system ("qx_datastore::worker"). Process-wide by nature: the programs set the sinks and the
// level once at start (set_level, add_sink); until then records go to standard error.
// Thread-safe.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace qx::log {

enum class Level { kTrace = 0, kDebug, kInfo, kWarn, kError, kOff };

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// The lowest level written; records below it are dropped before formatting.
void set_level(Level level);
Level level();
inline bool enabled(Level l) { return l >= level() && l != Level::kOff; }

// Hands the record to every sink. Never throws: a sink that throws loses that record alone.
void write(Level level, std::string_view target, std::string_view message) noexcept;

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::kTrace))
    write(Level::kTrace, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::kDebug))
    write(Level::kDebug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::kInfo))
    write(Level::kInfo, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::kWarn))
    write(Level::kWarn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::kError))
    write(Level::kError, target, fmt::format(f, std::forward<Args>(args)...));
}

// A destination for records. Sinks are called under the facade's lock, one record at a time, so
// a sink must not wait for long; a record written from inside a sink goes to stderr instead.
using Sink = std::function<void(const Record&)>;
// Adds a sink; the returned id removes it. While no sink is installed records go to stderr.
int add_sink(Sink sink);
void remove_sink(int id);

// Collects every record written while it lives (tests). Lowers the level to trace meanwhile.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // The records of one target at one level, messages only.
  std::vector<std::string> messages(std::string_view target, Level level) const;

 private:
  mutable Mutex mu_;
  std::vector<Record> records_ QX_GUARDED_BY(mu_);
  Level saved_level_;
  int sink_id_;
};

std::string_view level_name(Level level);

}  // namespace qx::log
