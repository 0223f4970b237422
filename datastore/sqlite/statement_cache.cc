/*
 * Keeps idle prepared statements by SQL text, the latest returned in front. A taken statement
 * leaves the cache, so two users never share one.
 */
#include "datastore/internal/sqlite/statement_cache.h"

namespace qx::datastore::sqlite {

Statement StatementCache::take(std::string_view sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return Statement();
  Statement s = std::move(it->second->second);
  auto entry = it->second;
  index_.erase(it);
  entries_.erase(entry);
  return s;
}

void StatementCache::give_back(std::string sql, Statement statement) {
  if (capacity_ == 0 || !statement) return;
  // Ends the statement's execution, so an idle one holds no read open.
  statement.reset();
  if (index_.count(sql) != 0) return;  // a second copy of a text in use: drop it
  entries_.emplace_front(std::move(sql), std::move(statement));
  // `sql` was moved from, so the key comes from the list entry.
  index_.emplace(entries_.front().first, entries_.begin());
  while (entries_.size() > capacity_) {
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
}

void StatementCache::clear() {
  index_.clear();
  entries_.clear();
}

CachedStatement::~CachedStatement() {
  if (cache_ != nullptr) cache_->give_back(std::move(sql_), std::move(statement_));
}

}  // namespace qx::datastore::sqlite
