/*
 * Checks merge_subwatcher_fields, which cuts base events where sub events overlap them and copies
 * chosen fields into the overlapped pieces. A table pins the tie rules, the two conflict policies
 * and the order of the pieces, and a second test covers refused policy strings. The last test
 * builds random events on whole seconds, works out the data of each second by a plain search, and
 * compares the runs of equal data with the real result.
 */
#include "transform/merge_subwatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "tests/transform/event_helpers.h"

namespace qx::transform {
namespace {

using models::Event;
using models::Json;
using testing::describe;
using testing::ev;
using testing::second_of;

// One table row. The name goes into the failure trace, and expected holds the pieces in output
// order, each as "#id start+length data".
struct MergeSubwatcherCase {
  const char* name;
  std::vector<Event> base;
  std::vector<Event> subs;
  std::vector<std::string> fields;
  const char* conflict;
  std::vector<std::string> expected;
};

// In the second row, subs 2 to 5 (a) and 3 to 8 (b) overlap from 3 on. Second 2 gets a, and b wins
// from 3 because it starts later, although it is listed first. The end of a at 5 changes no data,
// so 3 to 8 stays one piece.
TEST(MergeSubwatcherFields, CutsBaseEventsAndCopiesFields) {
  const Json x = {{"title", "x"}};
  const std::vector<MergeSubwatcherCase> cases = {
      {"one sub event inside",
       {ev(0, 10, x, 1)},
       {ev(2, 3, {{"url", "u"}})},
       {"url"},
       "sub_wins",
       {"#1 0s+2s {\"title\":\"x\"}", "#1 2s+3s {\"title\":\"x\",\"url\":\"u\"}",
        "#1 5s+5s {\"title\":\"x\"}"}},
      {"the later start wins; equal neighbours join",
       {ev(0, 10, x, 1)},
       {ev(3, 5, {{"url", "b"}}), ev(2, 3, {{"url", "a"}})},
       {"url"},
       "base_wins",
       {"#1 0s+2s {\"title\":\"x\"}", "#1 2s+1s {\"title\":\"x\",\"url\":\"a\"}",
        "#1 3s+5s {\"title\":\"x\",\"url\":\"b\"}", "#1 8s+2s {\"title\":\"x\"}"}},
      {"equal starts: the later end wins",
       {ev(0, 10, x, 1)},
       {ev(2, 3, {{"url", "short"}}), ev(2, 6, {{"url", "long"}})},
       {"url"},
       "sub_wins",
       {"#1 0s+2s {\"title\":\"x\"}", "#1 2s+6s {\"title\":\"x\",\"url\":\"long\"}",
        "#1 8s+2s {\"title\":\"x\"}"}},
      {"full tie: the first in time order wins",
       {ev(0, 10, x, 1)},
       {ev(2, 3, {{"url", "first"}}), ev(2, 3, {{"url", "second"}})},
       {"url"},
       "sub_wins",
       {"#1 0s+2s {\"title\":\"x\"}", "#1 2s+3s {\"title\":\"x\",\"url\":\"first\"}",
        "#1 5s+5s {\"title\":\"x\"}"}},
      {"base_wins keeps a field of the base",
       {ev(0, 10, {{"url", "base"}}, 1)},
       {ev(2, 3, {{"url", "sub"}})},
       {"url"},
       "base_wins",
       {"#1 0s+10s {\"url\":\"base\"}"}},
      {"sub_wins replaces it",
       {ev(0, 10, {{"url", "base"}}, 1)},
       {ev(2, 3, {{"url", "sub"}})},
       {"url"},
       "sub_wins",
       {"#1 0s+2s {\"url\":\"base\"}", "#1 2s+3s {\"url\":\"sub\"}",
        "#1 5s+5s {\"url\":\"base\"}"}},
      {"a field the sub lacks is left alone; others are not copied",
       {ev(0, 10, x, 1)},
       {ev(0, 10, {{"other", 1}, {"url", "u"}})},
       {"title", "missing", "url"},
       "sub_wins",
       {"#1 0s+10s {\"title\":\"x\",\"url\":\"u\"}"}},
      {"sub events touching or empty overlap nothing",
       {ev(10, 10, x, 1)},
       {ev(0, 10, {{"url", "a"}}), ev(20, 5, {{"url", "b"}}), ev(15, 0, {{"url", "c"}})},
       {"url"},
       "sub_wins",
       {"#1 10s+10s {\"title\":\"x\"}"}},
      {"pieces stand where their base event stood",
       {ev(20, 10, x, 1), ev(0, 10, x, 2), ev(40, 0, x, 3)},
       {ev(5, 20, {{"url", "u"}})},
       {"url"},
       "sub_wins",
       {"#1 20s+5s {\"title\":\"x\",\"url\":\"u\"}", "#1 25s+5s {\"title\":\"x\"}",
        "#2 0s+5s {\"title\":\"x\"}", "#2 5s+5s {\"title\":\"x\",\"url\":\"u\"}",
        "#3 40s+0s {\"title\":\"x\"}"}},
      {"no fields: the base unchanged",
       {ev(5, 1, x, 1), ev(0, 1, x, 2)},
       {ev(0, 10, {{"url", "u"}})},
       {},
       "sub_wins",
       {"#1 5s+1s {\"title\":\"x\"}", "#2 0s+1s {\"title\":\"x\"}"}},
      {"no sub events: the base unchanged",
       {ev(5, 1, x, 1), ev(0, 1, x, 2)},
       {},
       {"url"},
       "base_wins",
       {"#1 5s+1s {\"title\":\"x\"}", "#2 0s+1s {\"title\":\"x\"}"}},
  };
  for (const MergeSubwatcherCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = merge_subwatcher_fields(c.base, c.subs, c.fields, c.conflict);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(describe(*result), c.expected);
  }
}

TEST(MergeSubwatcherFields, RefusesAnUnknownPolicyFirst) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Base_wins", "\"Base_wins\""},
      {"", "\"\""},
      {"sub_wins ", "\"sub_wins \""},
      {"a\"b\\c\n\t\r", "\"a\\\"b\\\\c\\n\\t\\r\""},
      {std::string("\x01\x7f", 2), "\"\\u{1}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& [policy, shown] : cases) {
    SCOPED_TRACE(policy);
    // Refused even where the base would otherwise pass unchanged (no fields).
    auto result = merge_subwatcher_fields({ev(0, 1)}, {}, {}, policy);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, transform::TransformError::Kind::kInvalidArgument);
    EXPECT_EQ(result.error().message, "conflict must be 'base_wins' or 'sub_wins', got " + shown);
  }
}

// Per whole second of every base event: the data the best covering sub event gives it. The
// pieces of a base event must be the runs of equal data of its seconds.
TEST(MergeSubwatcherFields, MatchesAPerSecondModel) {
  std::mt19937 rng(13);
  const std::vector<std::string> fields = {"f", "g"};
  for (int round = 0; round < 3000; ++round) {
    std::vector<Event> base;
    for (int k = 0, n = rng() % 5; k < n; ++k) {
      Json data = {{"b", k}};
      // About one base event in three already has f, which is where the two policies differ. No
      // base has g, so g is copied under both.
      if (rng() % 3 == 0) data["f"] = "base";
      // Lengths run from -2 to 11, so some events are empty or end before they start. The cast
      // comes before the subtraction because rng() is unsigned and 0 - 2 would wrap.
      base.push_back(ev(rng() % 30, static_cast<int64_t>(rng() % 14) - 2, data, k));
    }
    std::vector<Event> subs;
    for (int k = 0, n = 1 + rng() % 6; k < n; ++k) {
      Json data = {{"s", k}};
      // With only f0 and f1 as values, neighbouring seconds often get equal data from different
      // subs and have to join. The key s is not in fields and must not reach the result.
      if (rng() % 4 != 0) data["f"] = std::string("f").append(std::to_string(rng() % 2));
      if (rng() % 2 == 0) data["g"] = static_cast<int>(rng() % 2);
      subs.push_back(ev(rng() % 30, static_cast<int64_t>(rng() % 10) - 1, data));
    }
    const bool sub_wins = rng() % 2 == 0;
    SCOPED_TRACE(::testing::PrintToString(describe(base)) + " / " +
                 ::testing::PrintToString(describe(subs)) + (sub_wins ? " sub" : " base"));

    std::vector<Event> sorted = subs;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Event& a, const Event& b) { return a.timestamp < b.timestamp; });
    std::vector<Event> expected;
    for (const Event& b : base) {
      const int64_t start = second_of(b.timestamp), end = second_of(b.endtime());
      // An empty or negative base event has no second to model and must come out unchanged, in its
      // place.
      if (start >= end) {
        expected.push_back(b);
        continue;
      }
      for (int64_t s = start; s < end; ++s) {
        const Event* best = nullptr;
        for (const Event& sub : sorted) {
          // A sub counts only if it covers the whole second from s to s + 1. One from 2 to 5
          // covers seconds 2, 3 and 4.
          if (second_of(sub.timestamp) > s || second_of(sub.endtime()) < s + 1) continue;
          // After the stable sort, these strict comparisons leave the first listed sub in place
          // when start and end are both equal.
          if (best == nullptr || sub.timestamp > best->timestamp ||
              (sub.timestamp == best->timestamp && sub.endtime() > best->endtime())) {
            best = &sub;
          }
        }
        Json data = b.data;
        if (best != nullptr) {
          for (const auto& f : fields) {
            if (best->data.contains(f) && (sub_wins || !data.contains(f))) data[f] = best->data[f];
          }
        }
        // The s > start test keeps a piece from joining the previous base event, and it guarantees
        // that back() is a piece of this one.
        if (s > start && models::json_equal(expected.back().data, data)) {
          expected.back().duration += models::Span::from_seconds(1);
        } else {
          expected.push_back(ev(s, 1, data, b.id));
        }
      }
    }
    auto result = merge_subwatcher_fields(base, subs, fields, sub_wins ? "sub_wins" : "base_wins");
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(describe(*result), describe(expected));
  }
}

}  // namespace
}  // namespace qx::transform
