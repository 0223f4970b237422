// StatementCache: a small least-recently-used cache of prepared statements keyed by their SQL
// text. A statement is taken out while in use (CachedStatement) and goes back, reset, when
// that is dropped; a text in use twice at once gets a second, uncached statement.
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

class StatementCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 32;

  explicit StatementCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The cached statement for `sql`, taken out of the cache; an empty statement when none.
  Statement take(std::string_view sql);
  // Puts a statement back as the most recently used, evicting the least recently used.
  void give_back(std::string sql, Statement statement);
  void clear();
  std::size_t size() const { return entries_.size(); }

 private:
  using Entry = std::pair<std::string, Statement>;

  std::size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys in entries_
};

// A statement borrowed from a cache; reset and returned when dropped. The cache (its
// connection) must outlive it.
class CachedStatement {
 public:
  CachedStatement(StatementCache* cache, std::string sql, Statement statement)
      : cache_(cache), sql_(std::move(sql)), statement_(std::move(statement)) {}
  CachedStatement(CachedStatement&& other) noexcept
      : cache_(std::exchange(other.cache_, nullptr)),
        sql_(std::move(other.sql_)),
        statement_(std::move(other.statement_)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement* operator->() { return &statement_; }
  Statement& operator*() { return statement_; }

 private:
  StatementCache* cache_;
  std::string sql_;
  Statement statement_;
};

}  // namespace qx::datastore::sqlite
