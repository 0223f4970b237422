/*
 * Checks how query values turn into text, compare, copy and convert into the typed arguments that
 * query functions take. Small builders make nested values, and tables pair a value with its
 * expected text; errors are rendered to text too, so one string comparison covers both outcomes.
 * List conversions consume the value, so the helpers take it by parameter and move it into the
 * call. The last tests read a rule dict and its priority directly, outside the lists that carry
 * rules in queries.
 */
#include "query/data_type.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "models/json/writer.h"
#include "query/functions/qfunctions.h"
#include "query/rule_dict.h"
#include "tests/query/query_harness.h"

namespace qx::query {
namespace {

using testing::event;

DataType num(double v) { return DataType::number(v); }
DataType str(std::string s) { return DataType::string(std::move(s)); }

template <class... T>
DataType list(T&&... items) {
  // Items are pushed one by one because a braced initializer would have to copy them, which
  // move-only values do not allow. Without arguments the result is an empty list.
  DataType::List out;
  (out.push_back(std::forward<T>(items)), ...);
  return DataType::list(std::move(out));
}

// Lets braced lists of entries hold move-only values: a copy is a deep copy.
struct Val {
  Val(DataType d) : v(std::move(d)) {}  // NOLINT: implicit on purpose
  Val(const Val& other) : v(other.v.copy()) {}
  DataType v;
};
using Entries = std::initializer_list<std::pair<std::string, Val>>;

DataType dict(Entries entries) {
  DataType::Dict out;
  // Elements of an initializer list are const, so values are copied out, not moved. A key given
  // twice keeps the later value.
  for (const auto& [k, v] : entries) out.insert_or_assign(k, v.v.copy());
  return DataType::dict(std::move(out));
}

// Folds both outcomes into one string so that a row can expect either. On failure, anything
// already written to out is dropped.
std::string json(const DataType& value) {
  std::string out;
  auto r = value.serialize(out);
  return r ? out : "unserializable: " + r.error().message;
}

// The two functions use different callable alternatives: print is held as a QueryRefFn,
// query_bucket is not.
DataType print_fn() { return DataType::function("print", &qfunctions::print); }
DataType query_bucket_fn() { return DataType::function("query_bucket", &qfunctions::query_bucket); }

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A whole 1 is written 1.0. Plain notation still serves 0.00001 and 1e15, while 1e-6 and 1e16 get
// an exponent. JSON has no infinity or NaN, so those become null, and None becomes an empty list.
// Dict keys come out in byte order, which puts "B" before "a". A function at any tested depth
// makes the whole value fail.
TEST(DataTypeSerialize, WritesCompactJson) {
  struct Row {
    DataType value;
    std::string expected;
  };
  // A plain array builds its rows in place. A vector filled from braces would have to copy them,
  // and rows with move-only values cannot be copied.
  Row rows[] = {
      {DataType::none(), "[]"},
      {DataType::boolean(true), "true"},
      {DataType::boolean(false), "false"},
      {num(1), "1.0"},
      {num(0.5), "0.5"},
      {num(1e16), "1e16"},
      {num(1e15), "1000000000000000.0"},
      {num(0.000001), "1e-6"},
      {num(1.5e-7), "1.5e-7"},
      {num(0), "0.0"},
      {num(-0.0), "-0.0"},
      {num(-1200), "-1200.0"},
      {num(123.456), "123.456"},
      {num(0.00001), "0.00001"},
      {num(kInf), "null"},
      {num(-kInf), "null"},
      {num(kNaN), "null"},
      {str("a\"b\\c\b\t\n\f\r\x01\x7f/é"), "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\x7f/é\""},
      {list(), "[]"},
      {list(num(1), str("x"), DataType::none()), "[1.0,\"x\",[]]"},
      {dict({}), "{}"},
      {dict({{"b", num(1)}, {"a", num(2)}, {"B", num(3)}}), "{\"B\":3.0,\"a\":2.0,\"b\":1.0}"},
      {dict({{"k", list(dict({{"z", DataType::boolean(true)}, {"y", num(kNaN)}}))}}),
       "{\"k\":[{\"y\":null,\"z\":true}]}"},
      {DataType::event(event("2024-05-01T10:00:00.123Z", 1.5, {{"app", "x"}})),
       "{\"id\":null,\"timestamp\":\"2024-05-01T10:00:00.123Z\",\"duration\":1.5,"
       "\"data\":{\"app\":\"x\"}}"},
      {print_fn(),
       "unserializable: Query function was unevaluated and was attempted to be "
       "serialized"},
      {list(num(1), dict({{"f", query_bucket_fn()}})),
       "unserializable: Query function was unevaluated and was attempted to be serialized"},
  };
  for (const Row& row : rows) EXPECT_EQ(json(row.value), row.expected) << row.value.debug_text();
}

// This form also covers functions. Numbers are written without an exponent, so 1e21 gives all 22
// digits, and a whole 1 has no decimal point. String values are neither quoted nor escaped, while
// dict keys are both. Conversion errors embed this text, so changing it changes their messages.
TEST(DataTypeDebugText, WritesTheTextForm) {
  struct Row {
    DataType value;
    std::string expected;
  };
  models::Event e = event("2024-05-01T10:00:00Z", 2, {{"a", 1}});
  Row rows[] = {
      {DataType::none(), "None()"},
      {DataType::boolean(false), "Bool(false)"},
      {num(1), "Number(1)"},
      {num(0.5), "Number(0.5)"},
      {num(-0.0), "Number(-0)"},
      {num(1e21), "Number(1000000000000000000000)"},
      {num(1e-7), "Number(0.0000001)"},
      {num(kInf), "Number(inf)"},
      {num(-kInf), "Number(-inf)"},
      {num(kNaN), "Number(NaN)"},
      {str("a \"quoted\"\nline"), "String(a \"quoted\"\nline)"},
      {list(), "List([])"},
      {list(num(1), str("a"), list(str("work"))),
       "List([Number(1), String(a), List([String(work)])])"},
      {dict({{"a\"b", DataType::none()}}), "Dict({\"a\\\"b\": None()})"},
      {print_fn(), "Function(print)"},
      {DataType::function("sum_durations", &qfunctions::sum_durations), "Function(sum_durations)"},
      {DataType::event(e), "Event(" + e.debug() + ")"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.value.debug_text(), row.expected);
}

// Values of different types are simply unequal here, whereas == in a query can report InvalidType
// for them. Numbers follow IEEE rules: 0 equals -0.0 and NaN does not equal itself.
TEST(DataTypeEquals, ComparesStructurally) {
  models::Event a = event("2024-05-01T10:00:00Z", 2, {{"n", 1}});
  models::Event b = a;
  b.id = 7;  // ids are not compared
  models::Event c = a;
  c.data = {{"n", 1.0}};  // 1 and 1.0 differ

  EXPECT_TRUE(DataType::none().equals(DataType::none()));
  EXPECT_TRUE(num(0).equals(num(-0.0)));
  EXPECT_FALSE(num(kNaN).equals(num(kNaN)));
  EXPECT_FALSE(num(1).equals(str("1")));
  EXPECT_TRUE(DataType::event(a).equals(DataType::event(b)));
  EXPECT_FALSE(DataType::event(a).equals(DataType::event(c)));
  EXPECT_TRUE(list(num(1), str("a")).equals(list(num(1), str("a"))));
  EXPECT_FALSE(list(num(1)).equals(list(num(1), num(1))));
  EXPECT_FALSE(list(num(1)).equals(list(str("1"))));
  EXPECT_TRUE(dict({{"a", num(1)}, {"b", list()}}).equals(dict({{"b", list()}, {"a", num(1)}})));
  EXPECT_FALSE(dict({{"a", num(1)}}).equals(dict({{"b", num(1)}})));
  // A function is unequal even to another value made from the same function, and that makes lists
  // holding one unequal too.
  EXPECT_FALSE(print_fn().equals(print_fn()));
  EXPECT_FALSE(list(print_fn()).equals(list(print_fn())));
}

TEST(DataTypeCopy, IsDeepAndKeepsTheFunctionKind) {
  DataType original = list(dict({{"k", list(str("v"))}}), print_fn());
  DataType copied = original.copy();
  EXPECT_EQ(copied.debug_text(), original.debug_text());
  // The innermost string is changed after copying. If a level in between shared its storage, the
  // copy would now show "changed" instead of "v".
  original.as_list()[0].as_dict().at("k").as_list()[0].as_string() = "changed";
  EXPECT_EQ(copied.debug_text(), "List([Dict({\"k\": List([String(v)])}), Function(print)])");
  EXPECT_TRUE(std::holds_alternative<QueryRefFn>(copied.as_list()[1].as_function().fn));
  // The longest path is list, dict, list, string, for which depth() gives 3; the function beside
  // the dict lies on a shorter one.
  EXPECT_EQ(copied.depth(), 3u);
}

// Outcome of a conversion as text: the converted values' count or the error.
template <class T>
std::string describe(const Result<T, QueryError>& r, std::string ok) {
  // The ok text is built before this runs, even when r holds an error, so callers must check r
  // before reading the converted value.
  return r ? ok : r.error().to_string();
}

// The outer type is checked before the elements, so 3 is reported as not being a List, while
// [event, 3] is reported as a list containing Number(3). An empty list is valid for both
// conversions.
TEST(DataTypeConversions, EventAndStringLists) {
  auto events = [](DataType v) {
    auto r = std::move(v).to_event_list();
    return describe(r, r ? std::to_string(r->size()) + " events" : "");
  };
  auto strings = [](DataType v) {
    auto r = std::move(v).to_string_list();
    std::string joined;
    if (r)
      for (auto& s : *r) joined += s + ";";
    return describe(r, joined);
  };
  models::Event e = event("2024-05-01T10:00:00Z", 1);
  EXPECT_EQ(events(list()), "0 events");
  EXPECT_EQ(events(list(DataType::event(e), DataType::event(e))), "2 events");
  EXPECT_EQ(events(num(3)),
            "InvalidFunctionParameters(\"Expected function parameter of type List, got "
            "Number(3)\")");
  EXPECT_EQ(events(list(DataType::event(e), num(3))),
            "InvalidFunctionParameters(\"Expected function parameter of type List of Events, list "
            "contains Number(3)\")");
  EXPECT_EQ(strings(list(str("a"), str("b"))), "a;b;");
  EXPECT_EQ(strings(list()), "");
  EXPECT_EQ(strings(str("Work")),
            "InvalidFunctionParameters(\"Expected function parameter of type List, got "
            "String(Work)\")");
  EXPECT_EQ(strings(list(str("a"), num(1))),
            "InvalidFunctionParameters(\"Expected function parameter of type String, list "
            "contains Number(1)\")");
  // A lone argument of the wrong type gets the same "list contains" message as a wrong list
  // element.
  auto arg = num(2).to_string_arg();
  EXPECT_EQ(describe(arg, ""),
            "InvalidFunctionParameters(\"Expected function parameter of type String, list "
            "contains Number(2)\")");
  EXPECT_EQ(str("x").to_string_arg().value(), "x");
}

// None becomes null here, although serialize writes it as []. Nested lists are converted
// recursively, and an error names the inner value: [1, [inf]] reports Number(inf), not the list
// around it.
TEST(DataTypeConversions, JsonValues) {
  auto convert = [](DataType v) {
    auto r = std::move(v).to_json_value_list();
    std::string out;
    if (r) {
      for (const auto& j : *r) out += models::json::to_text(j) + ";";
    }
    return describe(r, out);
  };
  EXPECT_EQ(convert(list(DataType::none(), DataType::boolean(true), num(1), str("s"),
                         list(num(2), list()))),
            "null;true;1.0;\"s\";[2.0,[]];");
  EXPECT_EQ(convert(num(1)),
            "InvalidFunctionParameters(\"Expected function parameter of type List, got "
            "Number(1)\")");
  EXPECT_EQ(convert(list(dict({}))),
            "InvalidFunctionParameters(\"Query2 support for parsing values is limited, does not "
            "support parsing Dict({})\")");
  EXPECT_EQ(convert(list(num(1), list(num(kInf)))),
            "InvalidFunctionParameters(\"Query2 support for parsing values is limited, does not "
            "support parsing Number(inf)\")");
  EXPECT_EQ(convert(list(print_fn())),
            "InvalidFunctionParameters(\"Query2 support for parsing values is limited, does not "
            "support parsing Function(print)\")");
  auto one = num(1).to_json_value();
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->is_number_float());  // never an integer: 1 does not match the integer 1
}

DataType regex_rule(std::string pattern) {
  return dict({{"type", str("regex")}, {"regex", str(std::move(pattern))}});
}

// Each entry is a list of category path and rule dict; a third item is ignored. "priority" wins
// over "weight" when both are set. The priority is checked before the rule type, so the unknown
// type "Regex" with priority 0.5 reports the priority. Conversion stops at the first bad entry, so
// an invalid pattern hides the malformed tuple after it.
TEST(DataTypeConversions, CategoryRules) {
  auto convert = [](DataType v) {
    auto r = std::move(v).to_category_rules();
    std::string out;
    if (r) {
      for (const auto& rule : *r) {
        for (const auto& part : rule.category) out += part + "/";
        out += rule.priority ? std::to_string(*rule.priority) : "none";
        out += rule.rule.is_none() ? ":none;" : ":regex;";
      }
    }
    return describe(r, out);
  };
  auto with = [](Entries extra) {
    DataType rule = regex_rule("editor");
    for (const auto& [k, v] : extra) rule.as_dict().insert_or_assign(k, v.v.copy());
    return rule;
  };
  const std::string kTuples =
      "InvalidFunctionParameters(\"Expected function parameter of type list of (category, rule) "
      "tuples, ";
  struct Row {
    DataType rules;
    std::string expected;
  };
  // Priorities are 64-bit signed integers. 9223372036854775808 is 2^63, one above the maximum, and
  // is clamped to 9223372036854775807. Fractions and strings share one message, and infinity has
  // its own.
  Row rows[] = {
      {list(), ""},
      {list(list(list(str("Work"), str("Code")), regex_rule("editor"))), "Work/Code/none:regex;"},
      {list(list(list(str("W")), with({{"priority", num(5)}}))), "W/5:regex;"},
      {list(list(list(str("W")), with({{"weight", num(7)}}))), "W/7:regex;"},
      {list(list(list(str("W")), with({{"weight", num(7)}, {"priority", num(5)}}))), "W/5:regex;"},
      {list(list(list(str("W")), with({{"priority", num(-3)}}))), "W/-3:regex;"},
      {list(list(list(str("W")), with({{"priority", num(9223372036854775808.0)}}))),
       "W/9223372036854775807:regex;"},
      {list(list(list(), dict({{"type", str("none")}}), num(3))), "none:none;"},
      {list(list(list(str("W")), with({{"priority", num(2.5)}}))),
       "InvalidFunctionParameters(\"priority/weight must be an integer\")"},
      {list(list(list(str("W")), with({{"priority", str("5")}}))),
       "InvalidFunctionParameters(\"priority/weight must be an integer\")"},
      {list(list(list(str("W")), with({{"priority", num(kInf)}}))),
       "InvalidFunctionParameters(\"priority/weight must be a finite integer\")"},
      {list(list(list(str("W")), dict({{"type", str("Regex")}, {"priority", num(0.5)}}))),
       "InvalidFunctionParameters(\"priority/weight must be an integer\")"},
      {num(1),
       "InvalidFunctionParameters(\"Expected function parameter of type List, got Number(1)\")"},
      {list(str("Work")), kTuples + "got String(Work)\")"},
      {list(list()), kTuples + "list contains []\")"},
      {list(list(list(str("Work")))), kTuples + "list contains [List([String(Work)])]\")"},
      {list(list(str("Work"), regex_rule("x"))),
       "InvalidFunctionParameters(\"Expected function parameter of type List, got "
       "String(Work)\")"},
      {list(list(list(str("W")), str("not a dict"))),
       "InvalidFunctionParameters(\"Expected rule dict, got String(not a dict)\")"},
      {list(list(list(str("W")), regex_rule("(")), list(num(1))),
       "RegexCompileError(\"Failed to compile regex string '(': 'CompileError { offset: 1, "
       "message: \\\"missing closing parenthesis\\\" }\")"},
  };
  for (Row& row : rows) {
    // The text must be taken first, because the conversion moves the value out of the row.
    std::string text = row.rules.debug_text();
    EXPECT_EQ(convert(std::move(row.rules)), row.expected) << text;
  }
}

// Here the first item is a plain string, not a path. It is converted before a missing rule is
// noticed: [1] fails on the tag's type, while ["work"] gets the tuple message.
TEST(DataTypeConversions, TagRules) {
  auto convert = [](DataType v) {
    auto r = std::move(v).to_tag_rules();
    std::string out;
    if (r) {
      for (const auto& rule : *r) out += rule.tag + (rule.rule.is_none() ? ":none;" : ":regex;");
    }
    return describe(r, out);
  };
  const std::string kTuples =
      "InvalidFunctionParameters(\"Expected function parameter of type list of (tag, rule) "
      "tuples, ";
  struct Row {
    DataType rules;
    std::string expected;
  };
  Row rows[] = {
      {list(), ""},
      {list(list(str("work"), regex_rule("x"), num(3)),
            list(str("n"), dict({{"type", str("none")}}))),
       "work:regex;n:none;"},
      {list(num(1)), kTuples + "got Number(1)\")"},
      {list(list()), kTuples + "list contains []\")"},
      {list(list(str("work"))), kTuples + "list contains [String(work)]\")"},
      {list(list(list(str("work")), regex_rule("x"))),
       "InvalidFunctionParameters(\"Expected function parameter of type String, list contains "
       "List([String(work)])\")"},
      {list(list(num(1))),
       "InvalidFunctionParameters(\"Expected function parameter of type String, list contains "
       "Number(1)\")"},
  };
  for (Row& row : rows) {
    std::string text = row.rules.debug_text();
    EXPECT_EQ(convert(std::move(row.rules)), row.expected) << text;
  }
}

// Unknown keys are ignored, and a none rule does not look at its regex field. Rule types are
// case-sensitive. ignore_case puts (?i) in front of the pattern, so a becomes (?i)a. An empty
// select_keys list is refused with a regex compile error at offset 0, not a parameter error.
TEST(RuleFromDict, ReadsEveryField) {
  auto read = [](DataType v) {
    auto r = rule_from_dict(v);
    if (!r) return r.error().to_string();
    // The explicit std::string is needed because all returns of a lambda must deduce to one type.
    if (r->is_none()) return std::string("none");
    std::string out = "regex " + r->regex()->pattern->pattern();
    if (r->regex()->select_keys) {
      for (const auto& k : *r->regex()->select_keys) out += " " + k;
    }
    return out;
  };
  auto rule = [](Entries entries) { return dict(entries); };
  const std::string kBad = "InvalidFunctionParameters(\"";
  EXPECT_EQ(read(rule({{"type", str("none")}, {"regex", num(1)}})), "none");
  EXPECT_EQ(read(rule({{"type", str("regex")}, {"regex", str("a")}, {"other", num(1)}})),
            "regex a");
  EXPECT_EQ(
      read(rule(
          {{"type", str("regex")}, {"regex", str("a")}, {"ignore_case", DataType::boolean(true)}})),
      "regex (?i)a");
  EXPECT_EQ(read(rule({{"type", str("regex")},
                       {"regex", str("a")},
                       {"select_keys", list(str("app"), str("title"))}})),
            "regex a app title");
  EXPECT_EQ(read(num(1)), kBad + "Expected rule dict, got Number(1)\")");
  EXPECT_EQ(read(rule({{"regex", str("a")}})), kBad + "rule does not have a type\")");
  EXPECT_EQ(read(rule({{"type", num(1)}})), kBad + "rule type is not a string\")");
  EXPECT_EQ(read(rule({{"type", str("Regex")}})), kBad + "Unknown rule type 'Regex'\")");
  EXPECT_EQ(read(rule({{"type", str("regex")}})),
            kBad + "regex rule is missing the 'regex' field\")");
  EXPECT_EQ(read(rule({{"type", str("regex")}, {"regex", list()}})),
            kBad + "the regex field of the regex rule is not a string\")");
  EXPECT_EQ(read(rule({{"type", str("regex")}, {"regex", str("a")}, {"ignore_case", num(1)}})),
            kBad + "the ignore_case field of the regex rule is not a bool\")");
  EXPECT_EQ(read(rule({{"type", str("regex")}, {"regex", str("a")}, {"select_keys", str("app")}})),
            kBad + "the select_keys field of the regex rule is not a list\")");
  EXPECT_EQ(read(rule({{"type", str("regex")},
                       {"regex", str("a")},
                       {"select_keys", list(str("app"), num(1))}})),
            kBad + "the select_keys field of the regex rule must contain only strings\")");
  EXPECT_EQ(read(rule({{"type", str("regex")}, {"regex", str("a")}, {"select_keys", list()}})),
            "RegexCompileError(\"Failed to compile regex string 'a': 'CompileError { offset: 0, "
            "message: \\\"select_keys must not be empty\\\" }\")");
}

// Having no priority is not an error: a value that is not a dict, and a dict without either key,
// give an empty optional in a successful result.
TEST(RulePriority, HasNoneWithoutADictOrKey) {
  EXPECT_EQ(rule_priority(num(1)).value(), std::nullopt);
  EXPECT_EQ(rule_priority(dict({})).value(), std::nullopt);
  EXPECT_EQ(rule_priority(regex_rule("a")).value(), std::nullopt);
  // This is -2^63, exactly the lowest 64-bit value, so it is kept unchanged.
  EXPECT_EQ(rule_priority(dict({{"priority", num(-9223372036854775808.0)}})).value(), INT64_MIN);
  EXPECT_EQ(rule_priority(dict({{"weight", num(1e300)}})).error().message,
            "priority/weight must be an integer");
}

}  // namespace
}  // namespace qx::query
