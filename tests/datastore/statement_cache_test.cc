/*
 * Checks how a connection hands out cached statements, using in-memory databases. A handle from
 * prepare_cached keeps its statement in use until it goes out of scope, after which the same text
 * can get it again. The tests therefore depend on handle lifetimes, with inner scopes and loop
 * bodies deciding when a statement becomes idle.
 */
#include "datastore/internal/sqlite/statement_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "datastore/internal/sqlite/connection.h"

namespace qx::datastore::sqlite {
namespace {

int64_t first_value(CachedStatement& s) {
  auto row = s->step();
  EXPECT_TRUE(row.has_value() && *row);
  return s->column_int64(0);
}

TEST(StatementCacheTest, ReusesResetStatementsAndGivesASecondUserItsOwn) {
  auto c = Connection::open(":memory:", kOpenReadWriteCreate);
  ASSERT_TRUE(c.has_value());
  const std::string sql = "SELECT ?1 + 1";
  {
    auto a = c->prepare_cached(sql);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE((*a)->bind(1, int64_t{1}).has_value());
    EXPECT_EQ(first_value(*a), 2);
    // The same text while the first is in use: a statement of its own, not cached.
    auto b = c->prepare_cached(sql);
    ASSERT_TRUE(b.has_value());
    ASSERT_TRUE((*b)->bind(1, int64_t{10}).has_value());
    EXPECT_EQ(first_value(*b), 11);
    EXPECT_EQ(c->statement_cache().size(), 1u);
  }
  // Back from use reset, with its bindings cleared.
  auto again = c->prepare_cached(sql);
  ASSERT_TRUE(again.has_value());
  // Nothing is bound this time, so ?1 is NULL and NULL + 1 is NULL; a leftover binding of 1 would
  // give 2.
  auto row = (*again)->step();
  ASSERT_TRUE(row.has_value() && *row);
  EXPECT_TRUE((*again)->column_is_null(0));
}

TEST(StatementCacheTest, EvictsTheLeastRecentlyUsedIdleStatements) {
  auto c = Connection::open(":memory:", kOpenReadWriteCreate);
  ASSERT_TRUE(c.has_value());
  auto held = c->prepare_cached("SELECT 0");  // in use throughout: never evicted
  ASSERT_TRUE(held.has_value());
  // Forty distinct texts and the held one overfill the cache, and each is idle again when its pass
  // ends.
  for (int i = 1; i <= 40; ++i) {
    auto s = c->prepare_cached(std::string("SELECT ").append(std::to_string(i)));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(first_value(*s), i);
  }
  EXPECT_EQ(c->statement_cache().size(), StatementCache::kDefaultCapacity);
  EXPECT_EQ(first_value(*held), 0);
}

}  // namespace
}  // namespace qx::datastore::sqlite
