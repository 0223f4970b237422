/*
 * Filters log records by level and passes them to the installed sinks in the order they were
 * added, under one lock. The level is an atomic outside that lock, so a dropped record never waits
 * for a slow sink. Capture plugs in as an ordinary sink and keeps its copies under a lock of its
 * own, which readers can take without holding up the dispatcher.
 */
#include "platform/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace qx::log {
namespace {

struct Dispatcher {
  Mutex mu;
  std::vector<std::pair<int, Sink>> sinks QX_GUARDED_BY(mu);
  // Ids count up and are not reused, so removing the same id twice cannot hit a later sink.
  int next_id QX_GUARDED_BY(mu) = 1;
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher();  // never destroyed: logging may run during exit
  return *d;
}

std::atomic<Level> g_level{Level::kInfo};

// Set while this thread hands a record to the sinks: a record that a sink writes in turn goes
// to standard error, since the facade's lock is taken.
thread_local bool t_dispatching = false;

void to_stderr(Level l, std::string_view target, std::string_view message) {
  // The precision in %.*s carries the length, since a string_view need not end in a zero byte.
  std::fprintf(stderr, "[%.*s %.*s] %.*s\n", static_cast<int>(level_name(l).size()),
               level_name(l).data(), static_cast<int>(target.size()), target.data(),
               static_cast<int>(message.size()), message.data());
}

}  // namespace

// Relaxed order is enough because the level guards no other data; another thread may use the old
// level for a moment.
void set_level(Level l) { g_level.store(l, std::memory_order_relaxed); }
Level level() { return g_level.load(std::memory_order_relaxed); }

std::string_view level_name(Level l) {
  switch (l) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kOff:
      return "OFF";
  }
  return "?";
}

void write(Level l, std::string_view target, std::string_view message) noexcept {
  // The templates in the header test the level before they format; this test covers direct
  // callers.
  if (!enabled(l)) return;
  if (t_dispatching) {
    to_stderr(l, target, message);
    return;
  }
  try {
    Record record{l, std::string(target), std::string(message)};
    auto& d = dispatcher();
    MutexLock lock(d.mu);
    t_dispatching = true;
    if (d.sinks.empty()) to_stderr(l, target, message);
    for (auto& [id, sink] : d.sinks) {
      try {
        sink(record);
      } catch (...) {  // NOLINT(bugprone-empty-catch): that sink loses this record, no more
      }
    }
    t_dispatching = false;
  } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; the record is lost
    t_dispatching = false;
  }
}

int add_sink(Sink sink) {
  auto& d = dispatcher();
  MutexLock lock(d.mu);
  int id = d.next_id++;
  d.sinks.emplace_back(id, std::move(sink));
  return id;
}

void remove_sink(int id) {
  auto& d = dispatcher();
  MutexLock lock(d.mu);
  std::erase_if(d.sinks, [id](const auto& s) { return s.first == id; });
}

// The old level is read before set_level replaces it. Captures that overlap must end in reverse
// order, as each puts back the level it found.
Capture::Capture() : saved_level_(level()) {
  sink_id_ = add_sink([this](const Record& r) {
    MutexLock lock(mu_);
    records_.push_back(r);
  });
  set_level(Level::kTrace);
}

Capture::~Capture() {
  // Sinks run under the lock that remove_sink takes, so once it returns no other thread is still
  // using this object's members through the sink.
  remove_sink(sink_id_);
  set_level(saved_level_);
}

std::vector<Record> Capture::records() const {
  MutexLock lock(mu_);
  return records_;
}

std::vector<std::string> Capture::messages(std::string_view target, Level l) const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (r.target == target && r.level == l) out.push_back(r.message);
  return out;
}

}  // namespace qx::log
