/*
 * Checks how categorize() picks one category path per event and how tag() collects every matching
 * tag, written to "$category" and "$tags" in the event's data. Small helpers build events that
 * hold only data and rules made from patterns, and tables then vary the rules against fixed data.
 * One further test reads the counters of the regex cache, which the rules' patterns go through, so
 * it depends on a warm-up call made before the first reading.
 */
#include "transform/classify.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "transform/regex_cache.h"

namespace qx::transform {
namespace {

using models::Event;
using models::Json;
using Path = std::vector<std::string>;

Event event_with(Json data) {
  Event e;
  e.data = std::move(data);
  return e;
}

// A pattern that does not compile fails the test but does not end it: the fallback Rule::none()
// matches nothing, so the empty optional is never dereferenced.
Rule regex(const char* pattern, bool ignore_case = false) {
  auto rule = Rule::from_regex(pattern, ignore_case, std::nullopt);
  EXPECT_TRUE(rule.has_value()) << pattern;
  return rule ? *rule : Rule::none();
}

Json category_of(const std::vector<CategoryRule>& rules, Json data) {
  std::vector<Event> events;
  events.push_back(event_with(std::move(data)));
  return categorize(std::move(events), rules).at(0).data.at("$category");
}

TEST(CategorizeTest, PriorityTable) {
  // "code", "main" and "editor" are each found in one of these strings, so in most cases several
  // rules match and only their priority decides.
  const Json data = {{"app", "code"}, {"title", "main.cc - editor"}};
  struct Case {
    const char* name;
    std::vector<CategoryRule> rules;
    Json expected;
  };
  // A rule without a priority takes one from the depth of its path. An explicit 20 ties with the
  // two-element path {"Work", "B"}, and a tie goes to the later rule; a path of three elements
  // beats one of two wherever it stands in the list.
  const Case cases[] = {
      {"no rules", {}, {"Uncategorized"}},
      {"no match", {{{"Work"}, std::nullopt, regex("browser")}}, {"Uncategorized"}},
      {"later of equal depth wins",
       {{{"Work", "A"}, std::nullopt, regex("editor")},
        {{"Work", "B"}, std::nullopt, regex("main")}},
       {"Work", "B"}},
      {"deeper beats shallower",
       {{{"Work", "A", "X"}, std::nullopt, regex("editor")},
        {{"Work", "B"}, std::nullopt, regex("main")}},
       {"Work", "A", "X"}},
      {"explicit priority beats depth",
       {{{"Work", "A"}, std::nullopt, regex("editor")},
        {{"Work", "B"}, std::nullopt, regex("main")},
        {{"Play"}, 100, regex("code")}},
       {"Play"}},
      {"equal explicit and default priority: later wins",
       {{{"Low"}, 20, regex("code")}, {{"Work", "B"}, std::nullopt, regex("code")}},
       {"Work", "B"}},
      {"negative priority loses to default",
       {{{"Neg"}, -3, regex("code")}, {{"Pos"}, std::nullopt, regex("code")}},
       {"Pos"}},
      {"empty path never wins",
       {{{}, 1000, regex("code")}, {{"Work"}, std::nullopt, regex("code")}},
       {"Work"}},
      {"empty path alone leaves uncategorized", {{{}, 1000, regex("code")}}, {"Uncategorized"}},
      {"none rule never matches",
       {{{"Never"}, 1000, Rule::none()}, {{"Work"}, std::nullopt, regex("code")}},
       {"Work"}},
      {"extreme priorities",
       {{{"Min"}, INT64_MIN, regex("code")}, {{"Max"}, INT64_MAX, regex("code")}},
       {"Max"}},
  };
  for (const Case& c : cases) EXPECT_EQ(category_of(c.rules, data), c.expected) << c.name;
}

TEST(CategorizeTest, EventsWithoutStringsAndReplacedCategory) {
  // "(?i)" only sets an option and so is found in any string, even an empty one. An event left
  // uncategorized by it therefore had no string to search: numbers are skipped, and so is "x",
  // which sits inside a nested object.
  const std::vector<CategoryRule> rules = {{{"Any"}, std::nullopt, regex("(?i)")}};
  EXPECT_EQ(category_of(rules, Json{{"n", 1}, {"o", {{"s", "x"}}}}), Json({"Uncategorized"}));
  EXPECT_EQ(category_of(rules, Json::object()), Json({"Uncategorized"}));
  // A previous "$category" is replaced (and, being a string, is itself tested).
  EXPECT_EQ(category_of(rules, Json{{"$category", "old"}}), Json({"Any"}));
}

TEST(CategorizeTest, KeepsOrderAndOtherDataAndMemoizesPerData) {
  // The first rule searches the event's strings without regard to case, so it finds "Mail" in a
  // title. The second is tied to the path "app", which is why the title "vim" of the last event
  // does not count.
  const std::vector<CategoryRule> rules = {
      {{"Mail"}, std::nullopt, regex("mail", true)},
      {{"Code"}, std::nullopt, *Rule::from_regex("vim", false, Path{"app"})},
  };
  std::vector<Event> events;
  events.push_back(event_with({{"app", "vim"}, {"title", "x"}}));
  events.push_back(event_with({{"app", "thunderbird"}, {"title", "Mail"}, {"n", 1}}));
  events.push_back(event_with({{"app", "vim"}, {"title", "x"}}));      // same data as the first
  events.push_back(event_with({{"app", "shell"}, {"title", "vim"}}));  // vim not under app
  // The first and third events have equal data but differ in id, so a result shared between equal
  // data must not carry the id along.
  events[0].id = 7;
  auto out = categorize(events, rules);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].id, 7);
  EXPECT_EQ(out[0].data, (Json{{"app", "vim"}, {"title", "x"}, {"$category", {"Code"}}}));
  EXPECT_EQ(out[1].data,
            (Json{{"app", "thunderbird"}, {"title", "Mail"}, {"n", 1}, {"$category", {"Mail"}}}));
  EXPECT_EQ(out[2].data, out[0].data);
  EXPECT_EQ(out[3].data.at("$category"), Json({"Uncategorized"}));
}

TEST(CategorizeTest, RepeatedCallsCompileNothingNew) {
  // These patterns are used by no other test here, so the counts depend on this test's own calls.
  const char* patterns[] = {"classify-repeat-a", "classify-repeat-b", "classify-repeat-c"};
  // The rules are built afresh on each call, which sends every pattern through Rule::from_regex
  // again instead of reusing a compiled rule.
  auto build = [&] {
    std::vector<CategoryRule> rules;
    for (const char* p : patterns) rules.push_back({{p}, std::nullopt, regex(p)});
    return rules;
  };
  (void)categorize({event_with({{"t", "classify-repeat-b"}})}, build());  // ignored: warm-up
  // Read after the warm-up, which has already put the three patterns in the cache. Only
  // differences from this point are compared, as earlier tests may have used the same cache.
  auto before = regex_cache().stats();
  for (int i = 0; i < 3; ++i) {
    auto out = categorize({event_with({{"t", "classify-repeat-b"}})}, build());
    EXPECT_EQ(out[0].data.at("$category"), Json({"classify-repeat-b"}));
  }
  auto after = regex_cache().stats();
  EXPECT_EQ(after.compilations, before.compilations);
  // Three rounds of three patterns make 9 hits. The exact count also shows that categorize()
  // itself does not look patterns up again while matching.
  EXPECT_EQ(after.hits - before.hits, 9u);
}

TEST(TagTest, Table) {
  const Json data = {{"app", "code"}, {"title", "main.cc"}};
  struct Case {
    const char* name;
    std::vector<TagRule> rules;
    Json expected;
  };
  // Tags are sorted by their bytes, not by alphabet: "B" is 0x42, "a" is 0x61 and the UTF-8 form
  // of "é" starts with 0xC3. The last case shows that an empty pattern matches nothing, although a
  // regex search would find it everywhere.
  const Case cases[] = {
      {"no rules", {}, Json::array()},
      {"no match", {{"x", regex("zzz")}}, Json::array()},
      {"sorted", {{"b", regex("code")}, {"a", regex("main")}}, {"a", "b"}},
      {"duplicates once", {{"t", regex("code")}, {"t", regex("main")}}, {"t"}},
      {"byte order",
       {{"a", regex("code")}, {"B", regex("code")}, {"é", regex("code")}},
       {"B", "a", "é"}},
      {"none and empty never match", {{"n", Rule::none()}, {"e", regex("", true)}}, Json::array()},
  };
  for (const Case& c : cases) {
    // The second event has no strings, so in each case it must get an empty "$tags" array, neither
    // a missing key nor the tags of the event before it.
    auto out = tag({event_with(data), event_with({{"other", 1}})}, c.rules);
    EXPECT_EQ(out[0].data.at("$tags"), c.expected) << c.name;
    EXPECT_EQ(out[0].data.at("app"), "code") << c.name;
    EXPECT_EQ(out[1].data.at("$tags"), Json::array()) << c.name;
  }
}

}  // namespace
}  // namespace qx::transform
