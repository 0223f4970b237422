/*
 * Checks RegexCache, which hands out shared compiled patterns by their text and drops the least
 * recently used ones. The tests read its state through stats and contains, and cover sharing,
 * failed compiles, eviction by count and by bytes, and concurrent callers. All but the last use a
 * cache of their own; the last fills the single process-wide one.
 */
#include "transform/regex_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/transform/regex_helpers.h"

namespace qx::transform {
namespace {

using testing::outcome;

TEST(RegexCacheTest, CompilesEachPatternOnceAndShares) {
  RegexCache cache(4);
  auto first = cache.get_or_compile("ab+c");
  auto second = cache.get_or_compile("ab+c");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
  auto stats = cache.stats();
  EXPECT_EQ(stats.size, 1u);
  EXPECT_EQ(stats.compilations, 1u);
  EXPECT_EQ(stats.hits, 1u);
}

// A failed compile changes neither size nor compilations, so asking again gives an error again.
TEST(RegexCacheTest, FailedCompileIsNotCached) {
  RegexCache cache(4);
  auto bad = cache.get_or_compile("(");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "missing closing parenthesis");
  EXPECT_FALSE(cache.contains("("));
  EXPECT_EQ(cache.stats().size, 0u);
  EXPECT_FALSE(cache.get_or_compile("(").has_value());
  EXPECT_EQ(cache.stats().compilations, 0u);
}

TEST(RegexCacheTest, EvictsLeastRecentlyUsed) {
  RegexCache cache(3);
  for (const char* p : {"a", "b", "c"}) ASSERT_TRUE(cache.get_or_compile(p).has_value());
  ASSERT_TRUE(cache.get_or_compile("a").has_value());  // b is now the oldest
  auto held = cache.get_or_compile("b");               // … now c is
  ASSERT_TRUE(held.has_value());
  // From oldest to newest the order is now c, a, b, so d takes the place of c.
  ASSERT_TRUE(cache.get_or_compile("d").has_value());
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_TRUE(cache.contains("b"));
  EXPECT_FALSE(cache.contains("c"));
  EXPECT_TRUE(cache.contains("d"));
  EXPECT_EQ(cache.stats().size, 3u);

  // An evicted pattern still held by a rule stays usable.
  ASSERT_TRUE(cache.get_or_compile("e").has_value());
  // The order was a, b, d: e pushes out a, and f pushes out b, while held keeps the compiled
  // pattern alive.
  ASSERT_TRUE(cache.get_or_compile("f").has_value());
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_EQ(outcome((*held)->search("abc")), "match");
}

// Large patterns are held up to a byte bound as well as a count: the oldest go first, and a
// pattern larger than the whole bound is compiled for its caller but never held.
TEST(RegexCacheTest, BoundedByBytesAsWellAsCount) {
  // The number i is in every word, so each i gives a distinct pattern, and words sets its size.
  auto large = [](int i, int words) {
    std::string p = "(?:";
    for (int w = 0; w < words; ++w) p += "word" + std::to_string(i) + "x" + std::to_string(w) + "|";
    return p + "end)";
  };
  auto one = Regex::compile(large(0, 100));
  ASSERT_TRUE(one.has_value());
  const std::size_t each = one->memory_size();
  EXPECT_GT(each, large(0, 100).size());
  auto whole = Regex::compile(large(99, 2000));
  ASSERT_TRUE(whole.has_value());
  // Makes sure that this pattern alone exceeds the bound of 10 * each used below.
  ASSERT_GT(whole->memory_size(), 11 * each);

  // The count limit of 512 is out of reach for 40 patterns, so only bytes can evict. From i = 10
  // on the texts are longer than the measured one, so slightly fewer than ten may fit.
  RegexCache cache(512, 10 * each);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(cache.get_or_compile(large(i, 100)).has_value());
  RegexCache::Stats stats = cache.stats();
  EXPECT_LE(stats.bytes, 10 * each + 10 * 4096);
  EXPECT_GE(stats.size, 8u);
  EXPECT_LE(stats.size, 10u);
  EXPECT_TRUE(cache.contains(large(39, 100)));
  EXPECT_FALSE(cache.contains(large(0, 100)));

  auto huge = cache.get_or_compile(large(99, 2000));
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(outcome((*huge)->search("word99x1999end")), "match");
  EXPECT_FALSE(cache.contains(large(99, 2000)));
  EXPECT_TRUE(cache.contains(large(39, 100)));
  EXPECT_LE(cache.stats().bytes, 10 * each + 10 * 4096);
}

TEST(RegexCacheTest, ConcurrentCallersCompileOnce) {
  RegexCache cache;
  std::vector<std::thread> threads;
  std::vector<const Regex*> seen(8, nullptr);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        auto r = cache.get_or_compile("shared (pattern|text)");
        // Each thread writes only its own slot, and the slots are read after the joins, so seen
        // needs no lock.
        if (r) seen[t] = r->get();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.stats().compilations, 1u);
  // Eight threads with 100 calls each make 800 calls: one compiles and 799 hit.
  EXPECT_EQ(cache.stats().hits, 799u);
  for (const Regex* r : seen) EXPECT_EQ(r, seen[0]);
}

TEST(RegexCacheTest, ProcessWideCacheHoldsFiveHundredTwelve) {
  EXPECT_EQ(&regex_cache(), &regex_cache());
  auto name = [](int i) { return "process-wide-cache-test-" + std::to_string(i); };
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(regex_cache().get_or_compile(name(i)).has_value());
  // 512 new names fill the cache whatever earlier tests in this process left in it.
  EXPECT_EQ(regex_cache().stats().size, 512u);
  ASSERT_TRUE(regex_cache().get_or_compile(name(0)).has_value());  // 1 is now the oldest
  ASSERT_TRUE(regex_cache().get_or_compile(name(512)).has_value());
  EXPECT_EQ(regex_cache().stats().size, 512u);
  EXPECT_TRUE(regex_cache().contains(name(0)));
  EXPECT_FALSE(regex_cache().contains(name(1)));
  EXPECT_TRUE(regex_cache().contains(name(2)));
  EXPECT_TRUE(regex_cache().contains(name(512)));
}

}  // namespace
}  // namespace qx::transform
