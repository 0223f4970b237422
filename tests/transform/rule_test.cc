/*
 * Checks Rule, which tests the string values of a JSON object against a pattern from the
 * process-wide regex cache. Rule::from_regex either builds a rule or returns a compile error. The
 * tests cover both outcomes, a table of key selection and case handling, the sharing of compiled
 * patterns, and engine failures during a search. Because the cache outlives each test, patterns
 * looked up in it have texts of their own.
 */
#include "transform/rule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "transform/regex_cache.h"

namespace qx::transform {
namespace {

using models::Json;

bool matches(const Rule& rule, const Json& data) { return rule.matches(data, string_values(data)); }

TEST(RuleTest, EmptySelectKeysIsRefusedAsAParseFailureAtZero) {
  auto rule = Rule::from_regex("x", false, std::vector<std::string>{});
  ASSERT_FALSE(rule.has_value());
  EXPECT_EQ(rule.error(), (RegexCompileError{"select_keys must not be empty", 0}));
  EXPECT_EQ(rule.error().debug(),
            "CompileError { offset: 0, message: \"select_keys must not be empty\" }");
}

TEST(RuleTest, BadPatternGivesTheEngineErrorAndCachesNothing) {
  auto rule = Rule::from_regex("rule-test-(", false, std::nullopt);
  ASSERT_FALSE(rule.has_value());
  EXPECT_EQ(rule.error().message, "missing closing parenthesis");
  EXPECT_FALSE(regex_cache().contains("rule-test-("));
}

TEST(RuleTest, MatchingTable) {
  // Mail stands in title, in a nested object and in a list, and 12 as a number and as a string.
  // That lets the rows tell apart which values are searched.
  const Json data = {
      {"app", "Firefox"},          {"title", "Inbox - Mail"}, {"count", 12},        {"flag", true},
      {"nested", {{"t", "Mail"}}}, {"list", {"Mail"}},        {"nothing", nullptr}, {"zz", "12"}};
  struct Case {
    const char* pattern;
    bool ignore_case;
    // With std::nullopt all top-level string values are searched. A list limits the search to its
    // keys, and a key the data lacks is passed over.
    std::optional<std::vector<std::string>> keys;
    bool matches;
  };
  using Keys = std::vector<std::string>;
  const Case cases[] = {
      {"Mail", false, std::nullopt, true},   // any string value
      {"mail", false, std::nullopt, false},  // case matters …
      {"mail", true, std::nullopt, true},    // … unless ignored
      {"Mail", false, Keys{"app"}, false},   // only the selected keys
      {"Mail", false, Keys{"missing", "title"}, true},
      {"12", false, Keys{"count"}, false},     // numbers are never tested
      {"12", false, std::nullopt, true},       // the string "12" is
      {"^true$", false, std::nullopt, false},  // nor booleans
      {"^Mail$", false, std::nullopt, false},  // nor nested values
      {"", false, std::nullopt, false},        // empty pattern never matches …
      {"", true, std::nullopt, false},         // … even with ignore_case
      {"(?i)", false, std::nullopt, true},     // whereas "(?i)" alone matches all
      {"^Inbox", false, Keys{"title"}, true},
  };
  for (const Case& c : cases) {
    auto rule = Rule::from_regex(c.pattern, c.ignore_case, c.keys);
    ASSERT_TRUE(rule.has_value()) << c.pattern;
    EXPECT_EQ(matches(*rule, data), c.matches) << c.pattern << " ignore_case=" << c.ignore_case;
  }
  EXPECT_FALSE(matches(Rule::none(), data));
  EXPECT_TRUE(Rule::none().is_none());
}

TEST(RuleTest, IgnoreCaseIsASeparateCacheEntryAndRepeatsHitTheCache) {
  const std::string pattern = "rule-test-cache-entry";
  // Counts are compared as differences, since other tests may have used the cache already. The
  // pattern text must be used nowhere else, or the two compilations below would become hits.
  auto before = regex_cache().stats();
  ASSERT_TRUE(Rule::from_regex(pattern, false, std::nullopt).has_value());
  ASSERT_TRUE(Rule::from_regex(pattern, true, std::nullopt).has_value());
  EXPECT_TRUE(regex_cache().contains(pattern));
  EXPECT_TRUE(regex_cache().contains("(?i)" + pattern));
  // Even i asks for the (?i) entry and odd i for the plain one; both exist, so all five calls are
  // hits.
  for (int i = 0; i < 5; ++i) {
    auto rule = Rule::from_regex(pattern, i % 2 == 0, std::nullopt);
    ASSERT_TRUE(rule.has_value());
  }
  auto after = regex_cache().stats();
  EXPECT_EQ(after.compilations - before.compilations, 2u);
  EXPECT_EQ(after.hits - before.hits, 5u);
  // Rules built from one text share one compiled pattern.
  auto a = Rule::from_regex(pattern, false, std::nullopt);
  // The keys are not part of the cache entry, so a different selection still shares the pattern.
  auto b = Rule::from_regex(pattern, false, std::vector<std::string>{"title"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->regex()->pattern.get(), b->regex()->pattern.get());
}

TEST(RuleTest, EngineFailureCountsAsNoMatch) {
  auto rule = Rule::from_regex("(x+x+)+y", false, std::nullopt);
  ASSERT_TRUE(rule.has_value());
  // The z keeps the run of 40 x's from reaching y, so the splits tried by (x+x+)+ exhaust the
  // match limit. The value of b matches with little work.
  const Json data = {{"a", std::string(40, 'x') + "zy"}, {"b", "xxy"}};
  // Confirms that the engine really fails on a, so that the checks below do not pass on a plain no
  // match.
  ASSERT_FALSE(rule->regex()->pattern->search(data.at("a").get<std::string>()).has_value());
  EXPECT_TRUE(matches(*rule, data));  // the first value fails in the engine, the second hits
  EXPECT_FALSE(matches(*rule, Json{{"a", std::string(40, 'x') + "zy"}}));
  EXPECT_FALSE(matches(*rule, Json{{"a",
                                    "x\xff"
                                    "y"}}));  // invalid UTF-8
}

}  // namespace
}  // namespace qx::transform
