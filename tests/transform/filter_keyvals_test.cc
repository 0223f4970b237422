#include "transform/filter_keyvals.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "tests/transform/event_helpers.h"

namespace qx::transform {
namespace {

using models::Event;
using models::Json;
using testing::ev;

// The ids of the events kept.
std::vector<int64_t> ids(const std::vector<Event>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(*e.id);
  return out;
}

// One event per kind of value under "k", plus one without the key.
std::vector<Event> mixed_events() {
  return {
      ev(0, 1, {{"k", 1}}, 1),      // integer 1
      ev(1, 1, {{"k", 1.0}}, 2),    // double 1.0
      ev(2, 1, {{"k", "1"}}, 3),    // the string 1
      ev(3, 1, {{"other", 1}}, 4),  // key missing
      ev(4, 1, {{"k", -1}}, 5),     // negative integer
      ev(5, 1, {{"k", Json::array({1, 2})}}, 6),
      ev(6, 1, {{"k", {{"x", nullptr}}}}, 7),
      ev(7, 1, {{"k", nullptr}}, 8),
      ev(8, 1, {{"k", true}}, 9),
  };
}

struct FilterKeyvalsCase {
  const char* name;
  std::vector<Json> values;
  std::vector<int64_t> kept;      // filter_keyvals
  std::vector<int64_t> excluded;  // exclude_keyvals: what stays
};

TEST(FilterKeyvals, KeepsOrDropsByKindStrictEquality) {
  const std::vector<FilterKeyvalsCase> cases = {
      {"integer 1", {Json(1)}, {1}, {2, 3, 4, 5, 6, 7, 8, 9}},
      {"unsigned integer 1 equals signed 1", {Json(uint64_t{1})}, {1}, {2, 3, 4, 5, 6, 7, 8, 9}},
      {"double 1.0", {Json(1.0)}, {2}, {1, 3, 4, 5, 6, 7, 8, 9}},
      {"string 1", {Json("1")}, {3}, {1, 2, 4, 5, 6, 7, 8, 9}},
      {"several values", {Json("1"), Json(-1), Json(true)}, {3, 5, 9}, {1, 2, 4, 6, 7, 8}},
      {"array and object",
       {Json::array({1, 2}), Json({{"x", nullptr}})},
       {6, 7},
       {1, 2, 3, 4, 5, 8, 9}},
      {"array order matters", {Json::array({2, 1})}, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"null", {Json(nullptr)}, {8}, {1, 2, 3, 4, 5, 6, 7, 9}},
      {"no values", {}, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const FilterKeyvalsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(filter_keyvals(mixed_events(), "k", c.values)), c.kept);
    EXPECT_EQ(ids(exclude_keyvals(mixed_events(), "k", c.values)), c.excluded);
  }
}

TEST(FilterKeyvalsRegex, SearchesStringValuesOnly) {
  struct RegexCase {
    const char* pattern;
    std::vector<int64_t> kept;
  };
  const std::vector<Event> events = {
      ev(0, 1, {{"title", "cat"}}, 1),   ev(1, 1, {{"title", "dog"}}, 2),
      ev(2, 1, {{"title", 5}}, 3),       ev(3, 1, {{"name", "cat"}}, 4),
      ev(4, 1, {{"title", "Ärger"}}, 5), ev(5, 1, {{"title", "abc"}}, 6),
  };
  const std::vector<RegexCase> cases = {
      {"a", {1, 6}},       // found anywhere in the string
      {"^a", {6}},         // the pattern may anchor
      {"^\\w+r$", {5}},    // Unicode word characters
      {"5", {}},           // a number is never searched
      {"", {1, 2, 5, 6}},  // the empty pattern is found in every string
  };
  for (const RegexCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto pattern = Regex::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value());
    EXPECT_EQ(ids(filter_keyvals_regex(events, "title", *pattern)), c.kept);
  }
}

TEST(FilterKeyvalsRegex, FailedSearchDropsTheEventAndWarns) {
  // A tiny backtracking limit makes the search give up on the long subject only.
  auto pattern = Regex::compile("(a|aa)+$", Regex::Options{.match_limit = 50});
  ASSERT_TRUE(pattern.has_value());
  const std::vector<Event> events = {
      ev(0, 1, {{"title", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab"}}, 1),
      ev(1, 1, {{"title", "a"}}, 2),
      ev(2, 1, {{"title", std::string("a\xff")}}, 3),  // not UTF-8: the engine refuses it
  };
  log::Capture capture;
  EXPECT_EQ(ids(filter_keyvals_regex(events, "title", *pattern)), std::vector<int64_t>{2});
  auto warnings = capture.messages("qx_transform::filter_keyvals", log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) EXPECT_TRUE(w.starts_with("Failed to run regex: ")) << w;
  EXPECT_NE(warnings[0], "Failed to run regex: ");
}

}  // namespace
}  // namespace qx::transform
