/*
 * Looks patterns up in an index of list nodes kept in order of use: a hit moves its node to the
 * front, while a miss compiles, evicts from the back until the new entry fits, then inserts.
 */
#include "transform/regex_cache.h"

namespace qx::transform {

RegexCache::RegexCache(std::size_t capacity, std::size_t max_bytes)
    : capacity_(capacity == 0 ? 1 : capacity), max_bytes_(max_bytes) {}

Result<std::shared_ptr<const Regex>, RegexCompileError> RegexCache::get_or_compile(
    std::string_view pattern) {
  MutexLock lock(mu_);
  if (auto it = index_.find(pattern); it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    ++hits_;
    return it->second->regex;
  }
  auto compiled = Regex::compile(pattern);
  if (!compiled) return Err(std::move(compiled.error()));
  auto regex = std::make_shared<const Regex>(std::move(*compiled));
  ++compilations_;
  const std::size_t bytes = regex->memory_size() + pattern.size();
  // Returning before the loop keeps an oversized pattern from emptying the cache.
  if (bytes > max_bytes_) return regex;
  while (!lru_.empty() && (lru_.size() >= capacity_ || bytes_ + bytes > max_bytes_)) {
    bytes_ -= lru_.back().bytes;
    // The index key views the entry's own string, so it must go before the entry does.
    index_.erase(lru_.back().pattern);
    lru_.pop_back();
  }
  lru_.push_front(Entry{std::string(pattern), std::move(regex), bytes});
  bytes_ += bytes;
  // The key must view the stored copy, as the caller's text may not outlive the call.
  index_.emplace(lru_.front().pattern, lru_.begin());
  return lru_.front().regex;
}

RegexCache::Stats RegexCache::stats() const {
  MutexLock lock(mu_);
  return Stats{lru_.size(), bytes_, hits_, compilations_};
}

bool RegexCache::contains(std::string_view pattern) const {
  MutexLock lock(mu_);
  return index_.count(pattern) != 0;
}

RegexCache& regex_cache() {
  static RegexCache cache;
  return cache;
}

}  // namespace qx::transform
