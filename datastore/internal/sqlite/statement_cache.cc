/*
 * Pairs a recency list with a hash index over it; list nodes never move, so Entry pointers and
 * index iterators stay valid while entries are reordered or others evicted.
 */
#include "datastore/internal/sqlite/statement_cache.h"

namespace qx::datastore::sqlite {

StatementCache::Entry* StatementCache::take(std::string_view sql) {
  auto it = index_.find(sql);
  if (it == index_.end() || it->second->in_use) return nullptr;
  entries_.splice(entries_.begin(), entries_, it->second);
  it->second->in_use = true;
  return &*it->second;
}

StatementCache::Entry* StatementCache::add(std::string_view sql, Statement& statement) {
  if (capacity_ == 0 || !statement || index_.count(sql) != 0) return nullptr;
  entries_.push_front(Entry{std::string(sql), std::move(statement), true});
  // The key views the entry's own string, since the caller's `sql` may not outlive this call.
  index_.emplace(entries_.front().sql, entries_.begin());
  Entry* added = &entries_.front();
  evict();
  return added;
}

void StatementCache::give_back(Entry* entry) {
  entry->statement.reset();
  entry->in_use = false;
  evict();
}

void StatementCache::evict() {
  auto it = entries_.end();
  while (entries_.size() > capacity_ && it != entries_.begin()) {
    --it;
    // Skipping these can leave the cache over capacity until give_back() evicts again.
    if (it->in_use) continue;
    // Must precede the list erase: the key points into the entry.
    index_.erase(it->sql);
    it = entries_.erase(it);
  }
}

void StatementCache::clear() {
  index_.clear();
  entries_.clear();
}

CachedStatement::~CachedStatement() {
  if (cache_ != nullptr && cached_ != nullptr) cache_->give_back(cached_);
}

}  // namespace qx::datastore::sqlite
