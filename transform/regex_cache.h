// regex_cache: the process-wide cache of compiled classification patterns, so that the rules
// that arrive with every query compile once. This is process-wide state that the system itself
// defines (the one such cache): created empty on first use, never cleared, least recently used
// entries evicted past 512 patterns or past 64 MiB of compiled code (a pattern larger than that
// is compiled for its caller and not held). Thread-safe: one lock covers lookup, compilation and
// insertion, so a pattern is never compiled twice at once; the compiled patterns are shared and
// immutable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/mutex.h"
#include "platform/result.h"
#include "transform/regex.h"

namespace qx::transform {

class RegexCache {
 public:
  static constexpr std::size_t kCapacity = 512;
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

  // At most `capacity` patterns holding at most `max_bytes` together (Regex::memory_size and
  // the key text of each).
  explicit RegexCache(std::size_t capacity = kCapacity, std::size_t max_bytes = kMaxBytes);
  RegexCache(const RegexCache&) = delete;
  RegexCache& operator=(const RegexCache&) = delete;

  // The compiled form of `pattern` (the final text, flags included), made the most recently
  // used; compiled and inserted when missing. Errors: the engine's compile error (nothing is
  // cached then).
  Result<std::shared_ptr<const Regex>, RegexCompileError> get_or_compile(std::string_view pattern);

  struct Stats {
    std::size_t size = 0;
    std::size_t bytes = 0;  // held by the patterns in the cache
    uint64_t hits = 0;
    uint64_t compilations = 0;  // successful compilations (misses)
  };
  Stats stats() const;
  // Whether `pattern` is held, without changing its recency.
  bool contains(std::string_view pattern) const;

 private:
  struct Entry {
    std::string pattern;
    std::shared_ptr<const Regex> regex;
    std::size_t bytes;
  };

  // Constant after construction.
  const std::size_t capacity_;
  const std::size_t max_bytes_;

  mutable Mutex mu_;
  std::list<Entry> lru_ QX_GUARDED_BY(mu_);  // most recently used first
  // Keys view lru_.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_ QX_GUARDED_BY(mu_);
  std::size_t bytes_ QX_GUARDED_BY(mu_) = 0;
  uint64_t hits_ QX_GUARDED_BY(mu_) = 0;
  uint64_t compilations_ QX_GUARDED_BY(mu_) = 0;
};

// The process-wide instance.
RegexCache& regex_cache();

}  // namespace qx::transform
