// The query cache: range normalisation, the journal that refuses results computed across an
// overlapping write, eviction by use, and the pending writes of flush tracking, including a
// write that lands between the flush check and the run of a query on the reader.
#include "server/endpoints/query_cache.h"

#include <gtest/gtest.h>

namespace qx::server::endpoints {
namespace {

models::Instant at(int64_t secs) { return *models::Instant::from_unix(secs, 0); }
TimeRange range(int64_t a, int64_t b) { return {at(a), at(b)}; }
models::TimeInterval period(int64_t a, int64_t b) { return {at(a), at(b)}; }
SharedText text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Stores the result of `code` over [a, b] as if the run began at the current write number.
bool store(QueryCache& cache, int64_t a, int64_t b, const std::string& code = "RETURN = 1;") {
  return cache.insert(CacheKey(period(a, b), code), range(a, b), text("[1]"),
                      cache.current_write_seq());
}
bool cached(QueryCache& cache, int64_t a, int64_t b, const std::string& code = "RETURN = 1;") {
  return cache.get(CacheKey(period(a, b), code)) != nullptr;
}

TEST(NormalizeRanges, MergesTouchingAndCollapsesPastTheLimit) {
  EXPECT_EQ(normalize_ranges({range(7, 8), range(3, 5), range(1, 3)}, 64),
            (std::vector<TimeRange>{range(1, 5), range(7, 8)}));
  EXPECT_EQ(normalize_ranges({range(1, 9), range(2, 3)}, 64), std::vector<TimeRange>{range(1, 9)});
  std::vector<TimeRange> many;
  for (int i = 64; i >= 0; --i) many.push_back(range(i * 10, i * 10 + 1));
  EXPECT_EQ(normalize_ranges(many, 64), std::vector<TimeRange>{range(0, 641)});
  EXPECT_EQ(normalize_ranges({}, 64).size(), 0u);
}

TEST(QueryCache, KeysCompareInstantsAndTheExactCode) {
  auto z = models::TimeInterval::parse("2024-01-01T00:00:00Z/2024-01-02T00:00:00Z");
  auto offset = models::TimeInterval::parse("2024-01-01T01:00:00+01:00/2024-01-02T00:00:00+00:00");
  ASSERT_TRUE(z && offset);
  EXPECT_EQ(CacheKey(*z, "a\nb"), CacheKey(*offset, "a\nb"));
  EXPECT_NE(CacheKey(*z, "a\nb"), CacheKey(*z, "a\nb\n"));
  EXPECT_EQ(CacheKeyHash{}(CacheKey(*z, "q")), CacheKeyHash{}(CacheKey(*offset, "q")));
}

TEST(QueryCache, WritesDropOverlappingEntriesBothEndsInclusive) {
  QueryCache cache;
  ASSERT_TRUE(store(cache, 100, 200));
  ASSERT_TRUE(store(cache, 300, 400));
  cache.record_write({});
  EXPECT_EQ(cache.current_write_seq(), 0u);
  EXPECT_EQ(cache.entry_count(), 2u);

  cache.record_write({range(50, 100)});  // ends at the first period's start
  EXPECT_FALSE(cached(cache, 100, 200));
  EXPECT_TRUE(cached(cache, 300, 400));
  cache.record_write({range(400, 500)});  // starts at the second one's end
  EXPECT_FALSE(cached(cache, 300, 400));
  EXPECT_EQ(cache.total_bytes(), 0u);

  // A reversed range (negative duration) overlaps only a period spanning from its end to start.
  ASSERT_TRUE(store(cache, 100, 200));
  ASSERT_TRUE(store(cache, 160, 170));
  cache.record_write({range(180, 150)});
  EXPECT_FALSE(cached(cache, 100, 200));
  EXPECT_TRUE(cached(cache, 160, 170));
  cache.invalidate_all();
  EXPECT_EQ(cache.entry_count(), 0u);
}

TEST(QueryCache, InsertRefusesResultsComputedAcrossAnOverlappingWrite) {
  QueryCache cache;
  const std::string code = "RETURN = 1;";
  uint64_t seq = cache.current_write_seq();
  cache.record_write({range(500, 600)});  // no overlap
  EXPECT_TRUE(cache.insert(CacheKey(period(0, 100), code), range(0, 100), text("[]"), seq));
  seq = cache.current_write_seq();
  cache.record_write({range(50, 60)});
  EXPECT_FALSE(cache.insert(CacheKey(period(0, 100), "x"), range(0, 100), text("[]"), seq));

  // The journal holds 10000 writes; losing one after start_seq refuses even without overlap.
  seq = cache.current_write_seq();
  for (int i = 0; i < 10'000; ++i) cache.record_write({range(1000 + i, 1000 + i)});
  EXPECT_TRUE(cache.insert(CacheKey(period(0, 100), "y"), range(0, 100), text("[]"), seq));
  seq = cache.current_write_seq();
  for (int i = 0; i < 10'001; ++i) cache.record_write({range(1000 + i, 1000 + i)});
  EXPECT_FALSE(cache.insert(CacheKey(period(0, 100), "z"), range(0, 100), text("[]"), seq));
}

TEST(QueryCache, SizeLimitsAndLeastRecentlyUsedEviction) {
  QueryCache::Limits limits;
  limits.max_entries = 3;
  limits.max_bytes = 1000;
  QueryCache cache(limits);
  auto key = [](int i) { return CacheKey(period(i, i + 1), "q"); };
  EXPECT_FALSE(cache.insert(key(0), range(0, 1), text(std::string(945, 'x')), 0));
  ASSERT_TRUE(cache.insert(key(1), range(1, 2), text("a"), 0));
  ASSERT_TRUE(cache.insert(key(2), range(2, 3), text("b"), 0));
  ASSERT_TRUE(cache.insert(key(3), range(3, 4), text("c"), 0));
  EXPECT_NE(cache.get(key(1)), nullptr);  // a hit protects the oldest entry
  ASSERT_TRUE(cache.insert(key(4), range(4, 5), text("d"), 0));
  EXPECT_EQ(cache.get(key(2)), nullptr);
  EXPECT_NE(cache.get(key(1)), nullptr);
  EXPECT_EQ(cache.total_bytes(), 3u * 57u);
  // A text of exactly max_bytes - 56 bytes fits and pushes every other entry out.
  ASSERT_TRUE(cache.insert(key(5), range(5, 6), text(std::string(944, 'x')), 0));
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(cache.total_bytes(), 1000u);
}

TEST(QueryCache, FlushTrackingKeepsUncommittedWritesPending) {
  QueryCache untracked;
  untracked.record_write({range(0, 10)});
  EXPECT_FALSE(untracked.needs_flush({range(0, 10)}));

  QueryCache cache;
  cache.enable_flush_tracking();
  EXPECT_FALSE(cache.needs_flush({range(0, 10)}));
  cache.record_write({range(5, 6)});
  EXPECT_FALSE(cache.needs_flush({}));
  EXPECT_FALSE(cache.needs_flush({range(7, 8)}));
  auto seq = cache.needs_flush({range(6, 8)});
  ASSERT_TRUE(seq);
  cache.record_write({range(6, 7)});  // after the check: stays pending
  cache.mark_flushed(*seq);
  EXPECT_TRUE(cache.needs_flush({range(7, 9)}));

  QueryCache flooded;
  flooded.enable_flush_tracking();
  for (int i = 0; i < 10'001; ++i) flooded.record_write({range(i, i)});
  auto all = flooded.needs_flush({});
  ASSERT_TRUE(all);
  flooded.record_write({range(-5, -4)});
  flooded.mark_flushed(*all);
  EXPECT_FALSE(flooded.needs_flush({range(20'000, 20'001)}));
  EXPECT_TRUE(flooded.needs_flush({range(-5, -5)}));

  QueryCache cleared;
  cleared.enable_flush_tracking();
  cleared.invalidate_all();
  EXPECT_TRUE(cleared.needs_flush({range(123, 124)}));
}

// A write that the reader may not show yet must not reach the cache through a query result,
// whether it was recorded after the flush check (before the run read the sequence number) or
// its flush failed.
TEST(QueryCache, InsertRefusesWhileAnOverlappingWriteIsPending) {
  QueryCache cache;
  cache.enable_flush_tracking();
  EXPECT_FALSE(cache.needs_flush({range(0, 100)}));  // the route's flush step: nothing pending
  cache.record_write({range(10, 20)});               // a write hook between flush and run
  uint64_t seq = cache.current_write_seq();          // the run starts after the write
  EXPECT_FALSE(cache.insert(CacheKey(period(0, 100), "q"), range(0, 100), text("[]"), seq));
  EXPECT_TRUE(cache.insert(CacheKey(period(200, 300), "q"), range(200, 300), text("[]"), seq));

  // A failed flush leaves the write pending; once flushed, the result may be stored.
  auto needed = cache.needs_flush({range(0, 100)});
  ASSERT_TRUE(needed);
  EXPECT_FALSE(cache.insert(CacheKey(period(0, 100), "q"), range(0, 100), text("[]"), seq));
  cache.mark_flushed(*needed);
  EXPECT_TRUE(cache.insert(CacheKey(period(0, 100), "q"), range(0, 100), text("[]"), seq));

  // Without tracking (no reader) a pending list does not exist and nothing is refused for it.
  QueryCache writer_only;
  writer_only.record_write({range(10, 20)});
  EXPECT_TRUE(writer_only.insert(CacheKey(period(0, 100), "q"), range(0, 100), text("[]"),
                                 writer_only.current_write_seq()));
}

TEST(QueryCache, CacheableOnceTheWindowHasPassed) {
  QueryCache cache;
  EXPECT_TRUE(cache.is_cacheable(period(0, 400), at(1000)));
  EXPECT_FALSE(cache.is_cacheable(period(0, 401), at(1000)));
  EXPECT_TRUE(cache.is_cacheable(period(0, 1000)));  // by the current time
  EXPECT_FALSE(cache.is_cacheable(period(0, 9'000'000'000)));
}

}  // namespace
}  // namespace qx::server::endpoints
