#include "transform/regex_cache.h"

namespace qx::transform {

RegexCache::RegexCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

Result<std::shared_ptr<const Regex>, RegexCompileError> RegexCache::get_or_compile(
    std::string_view pattern) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(pattern); it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    ++hits_;
    return it->second->second;
  }
  auto compiled = Regex::compile(pattern);
  if (!compiled) return Err(std::move(compiled.error()));
  if (lru_.size() >= capacity_) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(std::string(pattern), std::make_shared<const Regex>(std::move(*compiled)));
  index_.emplace(lru_.front().first, lru_.begin());
  ++compilations_;
  return lru_.front().second;
}

RegexCache::Stats RegexCache::stats() const {
  std::lock_guard lock(mu_);
  return Stats{lru_.size(), hits_, compilations_};
}

bool RegexCache::contains(std::string_view pattern) const {
  std::lock_guard lock(mu_);
  return index_.count(pattern) != 0;
}

RegexCache& regex_cache() {
  static RegexCache cache;
  return cache;
}

}  // namespace qx::transform
