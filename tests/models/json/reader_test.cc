/*
 * Exercises the JSON reader from text to value or error. Most tests are tables in which each row
 * gets a fresh Reader, one read or skip, often a finish() to make sure nothing follows, and a
 * comparison of the result. Errors stay in the reader and are fetched through error() once a call
 * has returned false. A full read, a skip and a typed read check different things, so the same
 * input can fail with a different message on each path.
 */
#include "models/json/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "models/json/writer.h"

namespace qx::models::json {
namespace {

// Reads one generic value as a whole document: its compact text, or the error message.
std::string read_document(std::string_view text) {
  // The && stops at the first failure. The message is therefore the read's own when the read
  // fails, and comes from finish() when a complete value is followed by more text, as in "1 2".
  Reader reader(text);
  Json value;
  if (reader.read_value(value) && reader.finish()) return to_text(value);
  return "error: " + reader.error().message;
}

// What expected holds depends on the test: compact text or a message prefixed with "error: ", the
// word ok for a skip that succeeds, or the bare message for typed reads.
struct TextCase {
  std::string input;
  std::string expected;
};

TEST(JsonReader, SyntaxErrorsWithPositions) {
  const TextCase cases[] = {
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"   ", "error: EOF while parsing a value at line 1 column 3"},
      {"[1,2", "error: EOF while parsing a list at line 1 column 4"},
      {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
      {"[1,]", "error: trailing comma at line 1 column 4"},
      {"[,1]", "error: expected value at line 1 column 2"},
      {"[1,", "error: EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "error: expected `:` at line 1 column 6"},
      {"{\"a\"", "error: EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "error: expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "error: key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "error: trailing comma at line 1 column 8"},
      {"{\"a\":1", "error: EOF while parsing an object at line 1 column 6"},
      {"\"abc", "error: EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "error: invalid escape at line 1 column 3"},
      {"\"\\u12\"", "error: EOF while parsing a string at line 1 column 6"},
      {"\"\\u12g4\"", "error: invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "error: unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "error: lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "error: lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"",
       "error: control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 3"},
      {"\"\xff\"", "error: invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "error: invalid unicode code point at line 1 column 5"},
      {"01", "error: invalid number at line 1 column 2"},
      {"1.", "error: EOF while parsing a value at line 1 column 2"},
      {"1.x", "error: invalid number at line 1 column 3"},
      {"-", "error: EOF while parsing a value at line 1 column 1"},
      {"-a", "error: invalid number at line 1 column 2"},
      {"1e", "error: EOF while parsing a value at line 1 column 2"},
      {"1e+x", "error: invalid number at line 1 column 4"},
      {"1e400", "error: number out of range at line 1 column 5"},
      {"-1.5e99999999999", "error: number out of range at line 1 column 15"},
      {"1" + std::string(400, '0'), "error: number out of range at line 1 column 401"},
      {"tru", "error: EOF while parsing a value at line 1 column 3"},
      {"trux", "error: expected ident at line 1 column 4"},
      {"nul", "error: EOF while parsing a value at line 1 column 3"},
      {"x", "error: expected value at line 1 column 1"},
      {"1 2", "error: trailing characters at line 1 column 3"},
      {"[\n1,\n  x]", "error: expected value at line 3 column 3"},
      {"{\"a\":\r\n[1,\n2,]}", "error: trailing comma at line 3 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_document(c.input), c.expected);
  }
}

TEST(JsonReader, NumbersKeepTheirKind) {
  struct KindCase {
    const char* input;
    Json::value_t kind;
    const char* text;
  };
  // Plain digits give an unsigned integer, a minus sign a signed one, and a fraction or exponent a
  // float. Integers too large for 64 bits become floats: 18446744073709551615 still fits, and one
  // more reads as 1.8446744073709552e19. Magnitudes too small for a double read as zero with their
  // sign kept, whereas 1e400 in the table above is an error.
  const KindCase cases[] = {
      {"5", Json::value_t::number_unsigned, "5"},
      {"0", Json::value_t::number_unsigned, "0"},
      {"-5", Json::value_t::number_integer, "-5"},
      {"-0", Json::value_t::number_integer, "0"},
      {"-0.0", Json::value_t::number_float, "-0.0"},
      {"-0e0", Json::value_t::number_float, "-0.0"},
      {"1.0", Json::value_t::number_float, "1.0"},
      {"1e2", Json::value_t::number_float, "100.0"},
      {"1E-2", Json::value_t::number_float, "0.01"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e19"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e18"},
      {"1e-400", Json::value_t::number_float, "0.0"},
      {"-1e-400", Json::value_t::number_float, "-0.0"},
      {"0e999999999999", Json::value_t::number_float, "0.0"},
      {"4.9e-324", Json::value_t::number_float, "5e-324"},
      {"0.1", Json::value_t::number_float, "0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Reader reader(c.input);
    Json value;
    ASSERT_TRUE(reader.read_value(value) && reader.finish()) << reader.error().message;
    // The text cannot replace this check: "0" and "-0" both print as 0, yet one is unsigned and
    // the other signed.
    EXPECT_EQ(value.type(), c.kind);
    EXPECT_EQ(to_text(value), c.text);
  }
}

TEST(JsonReader, GenericValues) {
  const TextCase cases[] = {
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"( { "z" : [ true , false , null ] , "a" : { } } )", R"({"a":{},"z":[true,false,null]})"},
      {R"("\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t\u0000")",
       "\"\xc3\xa9\xf0\x9f\x98\x80/\\\"\\\\\\b\\f\\n\\r\\t\\u0000\""},
      {"\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
      {R"({"\u0061":1})", R"({"a":1})"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_document(c.input), c.expected);
  }
}

TEST(JsonReader, NestingIsLimited) {
  // A depth of 2 gives [[]], so the column of an opening bracket equals its nesting level.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(read_document(nested(Reader::kMaxDepth)), nested(Reader::kMaxDepth));
  // The error sits on the first bracket over the limit. With kMaxDepth at 128 that is the 129th,
  // in column 129.
  EXPECT_EQ(read_document(nested(Reader::kMaxDepth + 1)),
            "error: recursion limit exceeded at line 1 column 129");
  // Read over (an ignored member) the same limit holds, counted from the enclosing levels.
  std::string skipped = "{\"x\":" + nested(Reader::kMaxDepth) + "}";
  // These calls enter the object by hand and stop right before the value of x. The object already
  // uses one level, so 127 brackets fit and the 128th fails; after the five bytes of {"x": it
  // stands in column 5 + 128 = 133.
  Reader reader(skipped);
  ASSERT_TRUE(reader.begin_map());
  MapAccess map(reader);
  std::string_view key;
  ASSERT_TRUE(map.next_key(key));
  ASSERT_TRUE(map.colon());
  EXPECT_FALSE(reader.skip_value());
  EXPECT_EQ(reader.error().message, "recursion limit exceeded at line 1 column 133");
  EXPECT_EQ(reader.error().kind, DecodeError::Kind::kSyntax);

  // A reader of a wrapper allows its levels on top, when values are read and when skipped.
  for (bool skip : {false, true}) {
    for (int extra : {0, 1}) {
      // With extra at 0 the text fills the raised limit of kMaxDepth + 5 exactly; with 1 it goes
      // one level over and must fail on both paths.
      std::string text = nested(Reader::kMaxDepth + 5 + extra);
      Reader wrapper(text, 5);
      Json value;
      bool ok = (skip ? wrapper.skip_value() : wrapper.read_value(value)) && wrapper.finish();
      EXPECT_EQ(ok, extra == 0) << skip;
      if (!ok) {
        EXPECT_TRUE(wrapper.failed_with(Syntax::kRecursionLimitExceeded));
      }
    }
  }
}

// Skipped values are checked for their form only, as the facility does: lone surrogates are
// fine, numbers are never out of range, and trailing commas are named differently.
TEST(JsonReader, SkippedValues) {
  // Numbers that break off are named differently here as well: a full read of "1." reports the end
  // of the input, while a skip calls it an invalid number at the same column.
  const TextCase cases[] = {
      {R"([1,{"a":[true,null,"s\n\ud800"]},1e999,-0.5e-3])", "ok"},
      {R"([1,])", "error: expected value at line 1 column 4"},
      {R"({"a":1,})", "error: key must be a string at line 1 column 8"},
      {R"({"a" 1})", "error: expected `:` at line 1 column 6"},
      {R"([1 2])", "error: expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "error: expected `,` or `}` at line 1 column 8"},
      {R"([1,2)", "error: EOF while parsing a list at line 1 column 4"},
      {R"({"a":1)", "error: EOF while parsing an object at line 1 column 6"},
      {R"(-)", "error: invalid number at line 1 column 1"},
      {R"(1.)", "error: invalid number at line 1 column 2"},
      {R"(01)", "error: invalid number at line 1 column 2"},
      {R"("\q")", "error: invalid escape at line 1 column 3"},
      {R"(nulx)", "error: expected ident at line 1 column 4"},
      {R"(})", "error: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Reader reader(c.input);
    // finish() matters for 01: a skip that took the 0 as a whole value would otherwise pass with
    // the 1 left over.
    bool ok = reader.skip_value() && reader.finish();
    EXPECT_EQ(ok ? "ok" : "error: " + reader.error().message, c.expected);
  }
}

TEST(JsonReader, TypedReadsNameTheUnexpectedValue) {
  // The column shows how far the reader went before refusing. A scalar is consumed first, so 1.5
  // reports column 3; a list or object is refused at its bracket, so [1] reports 0 and the leading
  // space in " {}" gives 1. 9223372036854775808 is still an integer, hence an invalid value, while
  // -9223372036854775809 has already become a float and is an invalid type. Malformed text reports
  // its syntax error instead of a type.
  const TextCase cases[] = {
      {"null", "invalid type: null, expected i64 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected i64 at line 1 column 4"},
      {"1.5", "invalid type: floating point `1.5`, expected i64 at line 1 column 3"},
      {"1e16", "invalid type: floating point `1e16`, expected i64 at line 1 column 4"},
      {"\"a\\\"b\\n\"", "invalid type: string \"a\\\"b\\n\", expected i64 at line 1 column 8"},
      {"[1]", "invalid type: sequence, expected i64 at line 1 column 0"},
      {" {}", "invalid type: map, expected i64 at line 1 column 1"},
      {"9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Reader reader(c.input);
    int64_t value;
    ASSERT_FALSE(reader.read_i64(value));
    EXPECT_EQ(reader.error().message, c.expected);
  }
  // The lower bound itself must be accepted, although its digits without the sign are one more
  // than INT64_MAX.
  Reader reader("-9223372036854775808");
  int64_t value = 0;
  ASSERT_TRUE(reader.read_i64(value));
  EXPECT_EQ(value, INT64_MIN);
}

TEST(JsonReader, ErrorKinds) {
  // Text that breaks off is a syntax error. The string "x" further down is well-formed JSON of the
  // wrong type for read_f64, which makes it a data error.
  Reader syntax("[1,");
  Json value;
  ASSERT_FALSE(syntax.read_value(value));
  EXPECT_EQ(syntax.error().kind, DecodeError::Kind::kSyntax);
  Reader data("\"x\"");
  double number;
  ASSERT_FALSE(data.read_f64(number));
  EXPECT_EQ(data.error().kind, DecodeError::Kind::kData);
  EXPECT_EQ(data.error().message, "invalid type: string \"x\", expected f64 at line 1 column 3");
}

}  // namespace
}  // namespace qx::models::json
