/*
 * Runs short query texts and compares the outcome with exact text: a value in its JSON form, or
 * the error. Most tests are tables of text and outcome that expect_cases runs against a
 * QueryStore. The deadline tests also go one level lower: they parse a statement and hand it to
 * interpret_expr with their own VarEnv and deadline, which separates checks inside a statement
 * from those between statements. The remaining tests build values up to the limits on nesting,
 * copied bytes and held bytes, and check both sides of each limit.
 */
#include "query/interpreter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/log.h"
#include "query/functions/registry.h"
#include "query/lexer.h"
#include "query/parser.h"
#include "tests/query/query_harness.h"

namespace qx::query {
namespace {

using testing::Case;
using testing::QueryStore;

// For + the left operand picks the message: this one is for a number on the left and something
// else on the right.
const char kNotANumberPlus[] =
    "error: InvalidType(\"Cannot use + on something that is not a number with a number!\")";
// A string on the left gives this text too: "a" + 1 is reported with the list wording, so the
// message does not tell the two left types apart.
const char kNotAListPlus[] =
    "error: InvalidType(\"Cannot use + on something that is not a list with a list!\")";

// Both return and RETURN = assign the variable RETURN, and the run goes on afterwards, so the last
// assignment wins: "return 1; return 2;" gives 2.0. A run that never sets it ends with EmptyQuery.
// In a dict literal the later of two equal keys wins and keys come out sorted. Functions are
// values that can be assigned and returned, but fail when they are written as JSON.
TEST(Interpreter, StatementsReturnAndVariables) {
  QueryStore store;
  testing::expect_cases(
      store,
      {
          {"", "error: EmptyQuery"},
          {"# only a comment", "error: EmptyQuery"},
          {"x = 1;", "error: EmptyQuery"},
          {"RETURN = 1;", "1.0"},
          {"return 1;", "1.0"},
          {"return 1; return 2;", "2.0"},
          {"x = 1; RETURN = x; x = 2;", "1.0"},
          {"x = [1]; y = x; x = 2; return [x, y];", "[2.0,[1.0]]"},
          {"return 1; RETURN = RETURN + 1;", "2.0"},
          {"return x = 1;", "[]"},
          {"return y;", "error: VariableNotDefined(\"y\")"},
          {"return TIMEINTERVAL;", "\"2024-05-01T00:00:00+00:00/2024-05-02T00:00:00+00:00\""},
          {"return {\"b\": 1, \"a\": \"x\", \"a\": 2};", "{\"a\":2.0,\"b\":1.0}"},
          {"return [];", "[]"},
          {"return {};", "{}"},
          {"return \"a\\\"b\";", "\"a\\\"b\""},
          {"return -0;", "-0.0"},
          {"return 5 --3;", "8.0"},
          {"return print;",
           "unserializable: Query function was unevaluated and was attempted to be serialized"},
          {"return [sum_durations];",
           "unserializable: Query function was unevaluated and was attempted to be serialized"},
      });
}

// Binary operators have no precedence and group from the left: 1 + 2 * 3 is (1 + 2) * 3 = 9. For
// the same reason 0 % 0 == 0 % 0 is ((0 % 0) == 0) % 0, which takes a Bool modulo a number and
// fails. Division by 0 or -0 is an error, while 5 % 0 gives NaN, written as null; NaN is not zero,
// so 1 / (0 % 0) passes the zero test. The result of % takes the sign of its left operand.
// Comparing different types fails at the top level, but inside a list it just gives false.
TEST(Interpreter, Operators) {
  QueryStore store;
  testing::expect_cases(
      store,
      {
          {"return 1 + 2 * 3;", "9.0"},
          {"return 1 + (2 * 3);", "7.0"},
          {"return 10 - 2 - 3;", "5.0"},
          {"return 8 / 2 / 2;", "2.0"},
          {"return 1 == 1 == true;", "true"},
          {"return 1 / 0;", "error: MathError(\"Tried to divide by zero!\")"},
          {"return 1 / -0;", "error: MathError(\"Tried to divide by zero!\")"},
          {"return 1 / (0 % 0);", "null"},
          {"return 5 % 0;", "null"},
          {"return 7 % -2;", "1.0"},
          {"return -7 % 2;", "-1.0"},
          {"return 1 / 3 * 0;", "0.0"},
          {"return \"a\" + \"b\";", "\"ab\""},
          {"return \"a\" + 1;", kNotAListPlus},
          {"return [1] + [2, 3];", "[1.0,2.0,3.0]"},
          {"return [1] + 2;", kNotAListPlus},
          {"return 1 + \"a\";", kNotANumberPlus},
          {"return true + 1;",
           "error: InvalidType(\"Cannot use + on something that is not a number, list or "
           "string!\")"},
          {"return {} + {};",
           "error: InvalidType(\"Cannot use + on something that is not a number, list or "
           "string!\")"},
          {"return \"a\" - 1;",
           "error: InvalidType(\"Cannot sub something that is not a number!\")"},
          {"return 2 * [1];", "error: InvalidType(\"Cannot sub something that is not a number!\")"},
          {"return 1 % \"a\";",
           "error: InvalidType(\"Cannot sub something that is not a number!\")"},
          // Both operands are evaluated before any type test.
          {"return \"a\" - y;", "error: VariableNotDefined(\"y\")"},
          {"return 1 == \"1\";",
           "error: InvalidType(\"Cannot compare values of different types Number(1) and "
           "String(1)\")"},
          {"return [1, \"a\"] == [1, \"a\"];", "true"},
          {"return [1] == [\"1\"];", "false"},
          {"return {\"a\": [1]} == {\"a\": [1]};", "true"},
          {"return {\"a\": 1} == {\"b\": 1};", "false"},
          {"return (0 % 0) == (0 % 0);", "false"},
          {"return 0 % 0 == 0 % 0;",
           "error: InvalidType(\"Cannot sub something that is not a number!\")"},
          {"return 0 == -0;", "true"},
          {"return print == print;",
           "error: InvalidType(\"Cannot compare values of different types Function(print) and "
           "Function(print)\")"},
          {"return [print] == [print];", "false"},
      });
}

// A condition is compared with true, so a number is a type error and not a truthy value.
// Conditions run in order until one holds. Blocks share the variables of the query: x set inside
// is visible after the block, and a return inside does not end the run, as "return RETURN + 1"
// giving 4.0 shows. An error inside a block ends the whole run.
TEST(Interpreter, IfChains) {
  QueryStore store;
  testing::expect_cases(
      store,
      {
          {"if 1 { }",
           "error: InvalidType(\"Cannot compare values of different types Number(1) and "
           "Bool(true)\")"},
          {"if false { x = 1; } return x;", "error: VariableNotDefined(\"x\")"},
          {"if false { } elif true { x = 1; } else { x = 2; } return x;", "1.0"},
          {"if false { } elif false { x = 1; } else { x = 2; } return x;", "2.0"},
          {"if true { x = 1; } elif 5 { x = 2; } return x;", "1.0"},  // no later condition runs
          {"if false { } elif 5 { x = 2; }",
           "error: InvalidType(\"Cannot compare values of different types Number(5) and "
           "Bool(true)\")"},
          {"if 1 == 1 { return 3; } return RETURN + 1;", "4.0"},
          {"if true { x = 1; y = z; x = 2; } return x;", "error: VariableNotDefined(\"z\")"},
      });
}

// Arguments are evaluated before the function name is looked up: in nosuch(events) the missing
// variable reported is events. Built-ins live among the variables, so they can be copied to
// another name or overwritten; after "print = 1" a call of print fails with InvalidType. The
// argument count is checked, and the error gives the expected and the actual number.
TEST(Interpreter, Calls) {
  QueryStore store;
  testing::expect_cases(
      store, {
                 {"return f(1);", "error: VariableNotDefined(\"f\")"},
                 {"return f(y);", "error: VariableNotDefined(\"y\")"},
                 {"return sum_durations(events);", "error: VariableNotDefined(\"events\")"},
                 {"return sum_durations([events]);", "error: VariableNotDefined(\"events\")"},
                 {"return nosuch(events);", "error: VariableNotDefined(\"events\")"},
                 {"x = 1; x();", "error: InvalidType(\"x\")"},
                 {"print = 1; print();", "error: InvalidType(\"print\")"},
                 {"f = print; return f(1, \"a\");", "[]"},
                 {"f = sum_durations; return f([]);", "0.0"},
                 {"f = flood; return f([]);", "[]"},
                 {"events = []; return contains([1, 2], 2);", "true"},
                 {"a = [1]; return contains(a, 1);", "true"},
                 {"return contains([[1]], [1]);", "true"},
                 {"return sum_durations(1, 2);",
                  "error: InvalidFunctionParameters(\"Expected 1 parameters in function, got 2\")"},
             });
}

// Values deeper than the limit are refused where they would be built, so every later walk over
// a value (copy, equality, text form, writing, destruction) stays shallow.
TEST(Interpreter, BoundsTheNestingOfValues) {
  QueryStore store;
  // The number 1 has depth 0 and each assignment wraps it in one more list, so after kMaxDepth
  // steps a is exactly at the limit.
  std::string deepest = "a = 1;";
  for (unsigned i = 0; i < DataType::kMaxDepth; ++i) deepest += " a = [a];";
  // b is at the limit already, so building [b] for the dict is what fails.
  std::string checks = " b = a; print(a); c = {\"k\": [b]} == {\"k\": [a]}; return [c, a];";
  auto result = store.run(deepest + checks);
  ASSERT_FALSE(result.has_value());  // [a] inside the check is one level too deep
  EXPECT_EQ(result.error().to_string(),
            "InvalidType(\"Cannot build a list or dict nested deeper than 1000 levels\")");

  // Holds the log for the rest of the test, so the long line stays out of the test output.
  log::Capture capture;  // print(a) writes a long line
  // At the limit itself, copying, printing and comparing still work. The returned list holds two
  // booleans, so its own depth is small.
  auto ok = store.run(deepest + " b = a; print(a); return [a == b, a == [1]];");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(testing::outcome(ok), "[true,false]");

  auto at_limit = store.run(deepest + " return a;");
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->depth(), DataType::kMaxDepth);
  std::string json;
  ASSERT_TRUE(at_limit->serialize(json).has_value());
  // With a limit of 1000 this is 1000 opening and 1000 closing brackets around "1.0", 2003 bytes.
  EXPECT_EQ(json.size(), 2 * DataType::kMaxDepth + 3);

  // A dict adds a level just as a list does.
  EXPECT_EQ(store.text(deepest + " a = {\"k\": a};"),
            "error: InvalidType(\"Cannot build a list or dict nested deeper than 1000 levels\")");
  // Concatenation does not nest deeper.
  EXPECT_EQ(store.text(deepest + " a = a + a; return 1;"), "1.0");
}

// The deadline is tested before each statement, the first included, so a run that starts late does
// no work. It is a steady_clock time, which changes to the wall clock do not move.
TEST(Interpreter, DeadlineBetweenStatements) {
  QueryStore store;
  auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto future = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const std::string kBudget =
      ": time budget exceeded (split the query into shorter timeperiods, or raise "
      "query_timeout_secs)";

  EXPECT_EQ(testing::outcome(store.run("return 1;", QueryStore::kDay, past)),
            "error: TimeBudgetExceeded(\"query stopped before statement 1 of 1" + kBudget + "\")");
  EXPECT_EQ(testing::outcome(store.run("x = 1; y = 2; return 3;", QueryStore::kDay, past)),
            "error: TimeBudgetExceeded(\"query stopped before statement 1 of 3" + kBudget + "\")");
  // With no statement there is no test of the deadline, so the empty query is reported even when
  // time is up.
  EXPECT_EQ(testing::outcome(store.run("", QueryStore::kDay, past)), "error: EmptyQuery");
  EXPECT_EQ(testing::outcome(store.run("x = 1; return x;", QueryStore::kDay, future)), "1.0");

  // Inside an if block the test runs before each statement of the block that runs.
  Lexer lexer("if true { x = 1; }");
  auto program = parse_program(lexer);
  ASSERT_TRUE(program.has_value());
  VarEnv env;
  // Calling interpret_expr directly bypasses the test that a full run makes before statement 1;
  // otherwise the run would stop there and never reach the block.
  auto result = interpret_expr(env, store.store(), program->statements[0], past);
  EXPECT_EQ(testing::outcome(result),
            "error: TimeBudgetExceeded(\"query stopped before the next statement of an if block" +
                kBudget + "\")");
  // The stop comes before the assignment, so the environment is left without x.
  EXPECT_EQ(env.count("x"), 0u);

  // The branch taken is empty, so nothing tests the deadline and the if ends normally with an
  // empty list. The statement in the else block does not count.
  Lexer empty_block("if true { } else { x = 1; }");
  auto program2 = parse_program(empty_block);
  ASSERT_TRUE(program2.has_value());
  EXPECT_EQ(testing::outcome(interpret_expr(env, store.store(), program2->statements[0], past)),
            "[]");
}

// The long built-ins test the deadline as they work through their events: a call that starts
// after the deadline stops with TimeBudgetExceeded instead of running to its end.
TEST(Interpreter, DeadlineInsideLongBuiltins) {
  QueryStore store;
  auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const std::string kBudget =
      ": time budget exceeded (split the query into shorter timeperiods, or raise "
      "query_timeout_secs)";
  const std::string kRules = R"([[["Work"], {"type": "regex", "regex": "^a"}]])";
  // Each call is paired with the name that the error text must carry.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"categorize(events, " + kRules + ")", "categorize"},
      {"tag(events, [[\"w\", {\"type\": \"regex\", \"regex\": \"^a\"}]])", "tag"},
      {"filter_keyvals_regex(events, \"app\", \"^a\")", "filter_keyvals_regex"},
  };
  for (const auto& [call, name] : calls) {
    // The same call runs in time and late. The run in time shows that the call itself is valid, so
    // the deadline is what makes the late one fail.
    for (bool late : {false, true}) {
      VarEnv env;
      fill_env(env);
      DataType::List events;
      // The values a0 to a999 match ^a, so the filter drops nothing and the same size check fits
      // the three functions.
      for (int i = 0; i < 1000; ++i) {
        events.push_back(DataType::event(
            testing::event("2024-05-01T10:00:00Z", 1, {{"app", "a" + std::to_string(i)}})));
      }
      // No full run sets up this environment, so the test supplies the interval and the events
      // itself.
      env.emplace("TIMEINTERVAL", DataType::string(std::string(QueryStore::kDay)));
      env.emplace("events", DataType::list(std::move(events)));
      // The text has its own variable, so it outlives the lexer and the program parsed from it.
      std::string statement = call + ";";
      Lexer lexer(statement);
      auto program = parse_program(lexer);
      ASSERT_TRUE(program.has_value()) << call;
      Deadline deadline = late ? past : std::chrono::steady_clock::now() + std::chrono::hours(1);
      // There is no test between statements on this path, so the error has to come from inside the
      // built-in.
      auto result = interpret_expr(env, store.store(), program->statements[0], deadline);
      if (late) {
        EXPECT_EQ(testing::outcome(result),
                  "error: TimeBudgetExceeded(\"query stopped inside " + name + kBudget + "\")");
      } else {
        ASSERT_TRUE(result.has_value()) << call;
        EXPECT_EQ(result->as_list().size(), 1000u) << call;
      }
    }
  }
}

TEST(Interpreter, MovedReadsLeaveNoTrace) {
  // Reads that may move their value out: the result must equal the copying semantics.
  QueryStore store;
  // Each row would go wrong if a read took the value too early. In "y = x; z = x" the first read
  // must leave [1] for the second; in "x = [x, x]" both reads happen before x is replaced; and a
  // read before an if block must leave the value for the read inside it.
  testing::expect_cases(
      store,
      {
          {"x = [1]; x = x + [2]; return x;", "[1.0,2.0]"},
          {"x = [1]; y = x; return y;", "[1.0]"},
          {"x = [1]; y = x; z = x; return [y, z];", "[[1.0],[1.0]]"},
          {"x = [1]; x = [x, x]; return x;", "[[1.0],[1.0]]"},
          {"x = [1]; y = x; if true { z = x; } return [y, z];", "[[1.0],[1.0]]"},
          {"x = [1]; RETURN = x; RETURN = RETURN + x;", "[1.0,1.0]"},
          {"f = print; g = f; return f == 1;",
           "error: InvalidType(\"Cannot compare values of different types Function(print) and "
           "Number(1)\")"},
          {"f = sum_durations; g = f; return f([]);", "0.0"},
          {"t = TIMEINTERVAL; return [t, TIMEINTERVAL];",
           "[\"2024-05-01T00:00:00+00:00/2024-05-02T00:00:00+00:00\","
           "\"2024-05-01T00:00:00+00:00/2024-05-02T00:00:00+00:00\"]"},
      });
}

}  // namespace
}  // namespace qx::query

namespace qx::query {
namespace {

// Values can only grow without bound by copying what variables hold, so the copies of one run
// are bounded: a short text cannot exhaust the memory of the process.
TEST(Interpreter, BoundsWhatARunCopies) {
  // The 24 doublings turn one byte into 16 MiB and copy about 32 MiB in total, far below the limit
  // of 1 GiB. Each y = x then copies 16 MiB more, so some 62 of the 200 reads use up the rest. y
  // is overwritten each time, so little memory is held: what is counted here is the sum of the
  // copies.
  testing::QueryStore store;
  std::string query = "x = \"a\";";
  for (int i = 0; i < 24; ++i) query += " x = x + x;";  // 16 MiB, copied twice per step
  std::string reads;
  for (int i = 0; i < 200; ++i) reads += " y = x;";
  EXPECT_EQ(store.text(query + " return 1;"), "1.0");
  EXPECT_EQ(store.text(query + reads + " return 1;"),
            "error: InvalidType(\"Cannot read variable x: the query copies more than 1073741824 "
            "bytes of values\")");
}

// Every value a run holds counts against its memory budget, not only copies: the results of
// store reads, kept in variables or inside one statement, end the run with an error once they
// pass it. A variable that is assigned again gives its old value's share back.
TEST(Interpreter, BoundsWhatARunHolds) {
  testing::QueryStore store;
  // The title alone is 64 KiB, so each read of the bucket adds at least that much to what the run
  // holds.
  store.add_bucket(
      "b", "host",
      {testing::event("2024-05-01T10:00:00Z", 1, {{"title", std::string(65536, 't')}})});
  // 4 MiB equals 64 titles: 100 results that are kept must pass it, while 20 take about 1.25 MiB.
  constexpr std::size_t kBudget = std::size_t{4} << 20;
  auto run = [&](const std::string& text) {
    auto interval = models::TimeInterval::parse(testing::QueryStore::kDay);
    return testing::outcome(run_query(text, *interval, store.store(), std::nullopt, kBudget));
  };
  // Repeats a piece of query text n times with the index put in for {}, so "a{} = ..." gives a0,
  // a1 and so on. A piece without {} is repeated unchanged, as fmt ignores unused arguments.
  // fmt::runtime is needed because the format is not a compile-time constant.
  auto calls = [](int n, const std::string& each) {
    std::string out;
    for (int i = 0; i < n; ++i) out += fmt::format(fmt::runtime(each), i);
    return out;
  };
  const std::string kTooMuch =
      "error: InvalidType(\"Cannot keep the result of query_bucket: the query holds more than "
      "4194304 bytes of values\")";
  // Here the results pile up inside one unfinished list, before any variable holds them. The
  // closing 1 follows the last comma.
  EXPECT_EQ(run("return [" + calls(100, "query_bucket(\"b\"),") + "1];"), kTooMuch);
  // A different variable for each result keeps them alive together.
  EXPECT_EQ(run(calls(100, "a{} = query_bucket(\"b\");") + " return 1;"), kTooMuch);
  // Twenty results fit, so the run gets as far as the comparison and fails there on the types.
  // rfind with position 0 tests for a prefix, which avoids spelling out the huge list in the
  // message.
  EXPECT_EQ(run("return [" + calls(20, "query_bucket(\"b\"),") + "1] == 1;")
                .rfind("error: InvalidType(\"Cannot compare", 0),
            0u);
  // Each assignment releases the previous result, so 100 reads pass where 100 kept results fail.
  EXPECT_EQ(run(calls(100, "a = query_bucket(\"b\");") + " return 1;"), "1.0");
  // The events are a temporary argument here; their share has to come back after the call, leaving
  // just the number, the event's duration of 1 second.
  EXPECT_EQ(run(calls(100, "a = sum_durations(query_bucket(\"b\"));") + " return a;"), "1.0");
}

}  // namespace
}  // namespace qx::query
