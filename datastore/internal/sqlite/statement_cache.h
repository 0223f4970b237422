// StatementCache: a small least-recently-used cache of prepared statements keyed by their SQL
// text. A statement stays in the cache while in use (CachedStatement) and is reset when that
// is dropped; a text in use twice at once gets a second, uncached statement.
// Owned by its Connection; used by the connection's thread only.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "datastore/internal/access.h"
#include "datastore/internal/sqlite/statement.h"

namespace qx::datastore::sqlite {

class CachedStatement;

class StatementCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 32;

  struct Entry {
    std::string sql;
    Statement statement;
    bool in_use = false;
  };

  explicit StatementCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The cached statement for `sql`, marked in use and made the most recently used; nullptr
  // when there is none or it is in use already. One hash of the text, no allocation.
  Entry* take(std::string_view sql);
  // Caches a freshly prepared statement, in use; evicts the least recently used idle ones
  // beyond the capacity. Nullptr (the statement stays with the caller) when the cache holds
  // none or the text is cached already.
  Entry* add(std::string_view sql, Statement& statement);
  // Resets a statement that take() or add() gave out and marks it idle.
  void give_back(Entry* entry);
  void clear();
  std::size_t size() const { return entries_.size(); }

 private:
  void evict();

  std::size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys in entries_
};

// A statement borrowed from a cache (reset and marked idle when dropped) or, when the cache
// could not hold it, owned. The cache (its connection) must outlive it.
class CachedStatement {
 public:
  CachedStatement(StatementCache* cache, StatementCache::Entry* cached)
      : cache_(cache), cached_(cached) {}
  explicit CachedStatement(Statement owned) : owned_(std::move(owned)) {}
  CachedStatement(CachedStatement&& other) noexcept
      : cache_(std::exchange(other.cache_, nullptr)),
        cached_(std::exchange(other.cached_, nullptr)),
        owned_(std::move(other.owned_)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement* operator->() { return cached_ != nullptr ? &cached_->statement : &owned_; }
  Statement& operator*() { return *operator->(); }

 private:
  StatementCache* cache_ = nullptr;
  StatementCache::Entry* cached_ = nullptr;  // in cache_, in use
  Statement owned_;
};

}  // namespace qx::datastore::sqlite
