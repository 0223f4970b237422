// Reading, validating and applying privacy filter rules.
#include "datastore/internal/privacy_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datastore/internal/key_value.h"
#include "datastore/internal/schema.h"
#include "platform/log.h"
#include "tests/datastore/store_support.h"
#include "tests/support/temp_dir.h"

namespace qx::datastore {
namespace {

using testing::event_at;
using testing::Json;

// The messages come from two stages. Faults found while reading the JSON carry the "Failed to
// parse" prefix and a position. Rules that read well but cannot work are refused by later checks
// that quote the pattern instead. The exact texts are part of what is tested, so rewording a
// message means changing this table.
TEST(PrivacyFilterParseTest, RefusalsNameTheProblem) {
  struct Case {
    const char* text;
    const char* error;  // the whole message, or its beginning when it ends in "…"
  };
  // Columns count from 1 and point at the byte where reading stopped: in the second case the
  // closing brace of the object is column 30, in the `Drop` case the closing quote of the value is
  // column 46. When several fields are missing, only one is named: the second case lacks both
  // `enabled` and `pattern` and reports `enabled`. The redact rule with pattern q" is disabled and
  // still refused, so switching a rule off does not exempt it from the checks.
  const Case cases[] = {
      {R"([{"enabled":true,"field":"t","pattern":"x","action":"drop","enabled":false}])",
       "Failed to parse privacy filter rules: duplicate field `enabled` at line 1 column …"},
      {R"([{"field":"t","action":"drop"}])",
       "Failed to parse privacy filter rules: missing field `enabled` at line 1 column 30"},
      {R"([{"enabled":true,"field":"t"}])",
       "Failed to parse privacy filter rules: missing field `pattern` at line 1 column 29"},
      {R"([{"enabled":true,"pattern":"x","action":"Drop","field":"t"}])",
       "Failed to parse privacy filter rules: unknown variant `Drop`, expected `drop` or "
       "`redact` at line 1 column 46"},
      {R"([{"enabled":true,"pattern":"x","action":1,"field":"t"}])",
       "Failed to parse privacy filter rules: invalid type: integer `1`, expected variant "
       "identifier at line 1 column 41"},
      {R"([5])",
       "Failed to parse privacy filter rules: invalid type: integer `5`, expected struct "
       "PrivacyFilterRule at line 1 column 2"},
      {R"([[true,null,"t","x"]])",
       "Failed to parse privacy filter rules: invalid length 4, expected struct "
       "PrivacyFilterRule with 6 elements at line 1 column 20"},
      {R"({"rules":[]})",
       "Failed to parse privacy filter rules: invalid type: map, expected a sequence at line 1 "
       "column …"},
      {R"([{"enabled":"yes","pattern":"x","action":"drop","field":"t"}])",
       "Failed to parse privacy filter rules: invalid type: string \"yes\", expected a boolean at "
       "line 1 column 17"},
      {R"([{"enabled":true,"field":"t","pattern":"x","action":"drop"},
           {"enabled":false,"field":"t","pattern":"q\"","action":"redact"}])",
       "Redact rule with pattern \"q\\\"\" is missing `replacement` — add a non-empty replacement "
       "string or use action=drop"},
      {R"([{"enabled":true,"field":"t","pattern":"x","action":"redact","replacement":""}])",
       "Redact rule with pattern \"x\" is missing `replacement` — add a non-empty replacement "
       "string or use action=drop"},
      {R"([{"enabled":true,"pattern":"x","action":"redact","replacement":"R"}])",
       "Redact rule with pattern \"x\" is missing `field` — specify which data field to redact "
       "(e.g. \"title\")"},
      {R"([{"enabled":true,"pattern":"x","action":"drop","field":null}])",
       "Drop rule with pattern \"x\" is missing `field` — without a field path the pattern is "
       "never evaluated and every event in the matching bucket is dropped (specify a dotted "
       "field path, e.g. \"title\")"},
      {R"j([{"enabled":true,"field":"t","pattern":"a(?=b)","action":"drop"}])j",
       "Rule with pattern \"a(?=b)\" has an invalid regex: …"},
  };
  // Each text is parsed on its own, so one case cannot affect the next.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto r = parse_privacy_filters(k.text);
    ASSERT_FALSE(r.has_value());
    std::string want = k.error;
    // The ellipsis takes three bytes in UTF-8, hence the 3 in both places. The size test comes
    // first because subtracting 3 from a shorter length would wrap around and make substr throw.
    if (want.size() >= 3 && want.substr(want.size() - 3) == "…") {
      want.resize(want.size() - 3);
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test that leaves the column or the regex library's own reason open.
      EXPECT_EQ(r.error().rfind(want, 0), 0u) << r.error();
    } else {
      EXPECT_EQ(r.error(), want);
    }
  }
}

// A rule may be an object with its keys in any order or an array whose positions give the fields,
// where the first is `enabled` and the third `field`. The unknown key `note` is skipped together
// with its nested value.
TEST(PrivacyFilterParseTest, AcceptsBothFormsAndIgnoresOtherKeys) {
  auto r = parse_privacy_filters(
      R"([{"action":"redact","pattern":"(?i)bank","field":"title","replacement":"R",
           "enabled":true,"bucket_prefix":"qx-window","note":{"any":[1,2]}},
          [false,null,"url","x","drop",null]])");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].bucket_prefix, "qx-window");
  EXPECT_EQ((*r)[0].action, PrivacyAction::kRedact);
  EXPECT_FALSE((*r)[1].enabled);
  EXPECT_EQ((*r)[1].field, "url");
  // An empty list is valid and means no rules, unlike the top-level object refused above.
  EXPECT_TRUE(parse_privacy_filters("[]")->empty());
}

// Parses rules that a test takes for granted. It uses EXPECT because the ASSERT macros return
// without a value and so fit only void functions; after a failure the caller goes on with an empty
// rule list.
PrivacyRules rules(const char* text) {
  auto r = parse_privacy_filters(text);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : PrivacyRules{};
}

TEST(PrivacyFilterApplyTest, PathsPrefixesAndActions) {
  // The order matters, since each rule works on what the ones before it left. "my secret plan"
  // becomes "R" by the first rule, and that "R" matches ^R$ in the second and becomes "RR". In the
  // other order the result would stay "R".
  PrivacyRules rs = rules(R"([
    {"enabled":true,"field":"title","pattern":"secret","action":"redact","replacement":"R"},
    {"enabled":true,"field":"title","pattern":"^R$","action":"redact","replacement":"RR"},
    {"enabled":true,"field":"a.b","pattern":"x","action":"drop"},
    {"enabled":true,"field":"a..c","pattern":"y","action":"drop"},
    {"enabled":true,"bucket_prefix":"qx-win","field":"app","pattern":"(?i)^BANK","action":"drop"},
    {"enabled":false,"field":"app","pattern":"","action":"drop"},
    {"enabled":true,"field":"url","pattern":"RR","action":"drop"}
  ])");
  struct Case {
    const char* name;
    const char* bucket;
    Json data;
    std::optional<Json> result;  // nothing: dropped
  };
  // Patterns are searched for anywhere in the string unless anchored, so "x" matches "xx". A path
  // is split at its dots and followed through objects only, and it ends without a match at an
  // array, a missing key or a value that is not a string.
  const Case cases[] = {
      {"no match", "b", Json{{"title", "hello"}}, Json{{"title", "hello"}}},
      {"redact replaces the whole string; the next rule sees the replacement", "b",
       Json{{"title", "my secret plan"}}, Json{{"title", "RR"}}},
      {"nested path", "b", Json{{"a", {{"b", "xx"}}}}, std::nullopt},
      {"no entering arrays", "b", Json{{"a", Json::array({Json{{"b", "x"}}})}},
       Json{{"a", Json::array({Json{{"b", "x"}}})}}},
      {"a dotted key is not a path", "b", Json{{"a.b", "x"}}, Json{{"a.b", "x"}}},
      {"empty segment names the empty key", "b", Json{{"a", {{"", {{"c", "y"}}}}}}, std::nullopt},
      {"non-string values never match", "b", Json{{"a", {{"b", 1}}}, {"title", Json::array()}},
       Json{{"a", {{"b", 1}}}, {"title", Json::array()}}},
      {"prefix is a plain prefix; inline case flag", "qx-window_host", Json{{"app", "bank app"}},
       std::nullopt},
      {"prefix not matching", "aw-window", Json{{"app", "Bank"}}, Json{{"app", "Bank"}}},
      {"a later drop sees an earlier redaction", "b", Json{{"title", "secret"}, {"url", "RR"}},
       std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    models::Event e = event_at(1, 2, k.data);
    // An id is set so that the checks below can show a redaction changes the data alone and keeps
    // the event's identity and times.
    e.id = 9;
    auto out = apply_privacy_filters(rs, k.bucket, e);
    // Both sides must agree on whether the event survives before either optional is read.
    ASSERT_EQ(out.has_value(), k.result.has_value());
    if (out) {
      EXPECT_EQ(out->data, *k.result);
      EXPECT_EQ(out->id, 9);
      EXPECT_EQ(out->timestamp, e.timestamp);
      EXPECT_EQ(out->duration, e.duration);
    }
  }

  // The a.b rule drops the first and third events, so the one that stays has to move to the front
  // of the list.
  std::vector<models::Event> list = {event_at(0, 1, Json{{"a", {{"b", "x"}}}}),
                                     event_at(1, 1, Json{{"title", "ok"}}),
                                     event_at(2, 1, Json{{"a", {{"b", "x"}}}})};
  // The preview gives one flag per event in list order, true for those that would stay. It runs
  // first because the call after it shortens the list in place from three events to one.
  auto preview = preview_privacy_filters_on_list(rs, "b", list);
  ASSERT_EQ(preview.size(), 3u);
  EXPECT_FALSE(preview[0]);
  EXPECT_TRUE(preview[1]);
  apply_privacy_filters_to_list(rs, "b", list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].timestamp, testing::at_seconds(1));
}

// A setting that cannot be parsed and a setting that is absent are told apart: the first leaves
// the rules in force, the second clears them.
TEST(PrivacyFilterLoadTest, BadSettingKeepsTheRulesMissingKeyEmptiesThem) {
  qx::testing::TempDir dir;
  auto c = sqlite::Connection::open((dir / "p.db").string(), sqlite::kOpenReadWriteCreate);
  ASSERT_TRUE(migrate_schema(*c, true).has_value());
  PrivacyRules rs;
  ASSERT_TRUE(insert_value(*c, "settings.privacy_filters",
                           R"([{"enabled":true,"field":"t","pattern":"x","action":"drop"}])"));
  load_privacy_filters(*c, rs);
  ASSERT_EQ(rs.size(), 1u);
  // Capturing starts after the good load, so the single warning expected below belongs to the bad
  // one.
  log::Capture capture;
  // The first rule here is valid, yet the second makes the whole list fail. Nothing is taken over
  // in part, which is why the pattern checked afterwards is still "x" and not "y".
  ASSERT_TRUE(insert_value(*c, "settings.privacy_filters",
                           R"([{"enabled":true,"field":"t","pattern":"y","action":"drop"},
                               {"enabled":false,"field":"t","pattern":"z","action":"redact"}])"));
  load_privacy_filters(*c, rs);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].pattern, "x");
  auto warns = capture.messages("qx_datastore::worker", log::Level::kWarn);
  ASSERT_EQ(warns.size(), 1u);
  // The log line puts its own prefix before the parser's message, so the reason for the refusal
  // reaches the log.
  EXPECT_EQ(warns[0].rfind("Failed to parse privacy_filters setting: Redact rule with pattern "
                           "\"z\" is missing `replacement`",
                           0),
            0u)
      << warns[0];
  // Removing the key is how the filters are turned off, so the old rule must not survive this
  // load.
  ASSERT_TRUE(delete_value(*c, "settings.privacy_filters"));
  load_privacy_filters(*c, rs);
  EXPECT_TRUE(rs.empty());
}

}  // namespace
}  // namespace qx::datastore
