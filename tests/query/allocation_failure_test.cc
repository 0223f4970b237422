// Allocation failures inside a query run: every large allocation of a run (1 KiB and more, as
// when a growing value meets the end of memory) is made to fail in turn, and each run must end
// in a value or a QueryError, never an escaping exception. Small allocations never fail here:
// the JSON library allocates while it destroys values, and the generated parser allocates its
// first stack where no exception may pass, so a process that cannot get a few bytes is lost
// anyway. The parse stays outside the failures. The global allocation functions of this test
// program are replaced by ones that can fail on request, only on the thread that asks, so the
// store's worker is unaffected.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "query/interpreter.h"
#include "query/lexer.h"
#include "query/parser.h"
#include "tests/query/query_harness.h"

namespace {

constexpr std::size_t kLarge = 1024;

// The large allocation on this thread that fails: 1 for the next one, 0 for none.
thread_local long fail_countdown = 0;

void* allocate(std::size_t size) {
  if (size >= kLarge && fail_countdown > 0 && --fail_countdown == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// These replacements pair malloc with free by design; GCC's optimised builds, inlining one into
// a new-expression, take that for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace qx::query {
namespace {

TEST(AllocationFailure, EveryFailedAllocationOfARunBecomesAQueryError) {
  testing::QueryStore store;
  std::vector<models::Event> events;
  for (int i = 0; i < 200; ++i) {
    events.push_back(testing::event(fmt::format("2024-05-01T10:{:02}:{:02}Z", i / 60, i % 60), 1,
                                    {{"app", i % 2 ? "a" : "b"}, {"title", std::to_string(i)}}));
  }
  store.add_bucket("b", "host", std::move(events));
  const std::string query =
      "e = query_bucket(\"b\"); e = merge_events_by_keys(e, [\"app\"]);"
      "c = categorize(e, [[[\"Work\"], {\"type\": \"regex\", \"regex\": \"^a\"}]]);"
      "t = tag(query_bucket(\"b\"), [[\"x\", {\"type\": \"regex\", \"regex\": \"1\"}]]);"
      "x = [1, \"two\", {\"k\": [3]}]; x = x + x; x = [x, x, x, x, x, x, x, x, x, x, x, x];"
      "return {\"c\": c, \"x\": x, \"d\": sum_durations(e), \"t\": sort_by_duration(t)};";
  auto interval = models::TimeInterval::parse(testing::QueryStore::kDay).value();
  auto run = [&](long fail_at) {
    Lexer lexer(query);
    Program program = parse_program(lexer).value();
    fail_countdown = fail_at;
    QueryResult result = interpret_program(std::move(program), interval, store.store(), {});
    bool failed = fail_at > 0 && fail_countdown == 0;
    fail_countdown = 0;
    return std::make_pair(failed, testing::outcome(result));
  };
  const std::string expected = run(0).second;
  ASSERT_EQ(expected.rfind("{\"c\":[", 0), 0u) << expected;
  const std::string kOutOfMemory =
      "error: InvalidType(\"Cannot finish the query: the process ran out of memory\")";
  int failures = 0;
  for (long n = 1;; ++n) {
    auto [failed, text] = run(n);
    if (!failed) {
      EXPECT_EQ(text, expected);
      break;
    }
    // A failure that the run could absorb (the tree of the program torn down another way)
    // leaves its result as it was.
    if (text == expected) continue;
    ++failures;
    EXPECT_EQ(text.substr(0, 200), kOutOfMemory) << "allocation " << n;
  }
  EXPECT_GE(failures, 5);
}

}  // namespace
}  // namespace qx::query
