/*
 * Pins what json_equal treats as the same value. Integers and floats are kept apart even when
 * numerically equal, at any depth, while object key order does not count. Most operands come from
 * text through the reader, because the reader decides which number kind they hold.
 */
#include "models/json_value.h"

#include <gtest/gtest.h>

#include "models/json/reader.h"

namespace qx::models {
namespace {

Json read(std::string_view text) {
  json::Reader reader(text);
  Json value;
  // A failed read is recorded here but does not stop the test; the value is returned all the same.
  EXPECT_TRUE(reader.read_value(value) && reader.finish()) << text;
  return value;
}

TEST(JsonEqual, KindStrict) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1.0", true},
      {"-1", "-1", true},
      {"-1", "-1.0", false},
      {"0.0", "-0.0", true},
      {"-0", "0", true},  // -0 reads as the integer 0
      {"-0", "-0.0", false},
      {"\"a\"", "\"a\"", true},
      {"\"a\"", "\"A\"", false},
      {"null", "null", true},
      {"null", "false", false},
      {"true", "true", true},
      {"[1,[2]]", "[1,[2]]", true},
      {"[1,[2]]", "[1,[2.0]]", false},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,1]", false},
      {R"({"a":1,"b":{"c":[]}})", R"({"b":{"c":[]},"a":1})", true},
      {R"({"a":1})", R"({"a":1.0})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {R"({"a":1})", R"({"a":1,"b":1})", false},
      {"{}", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(json_equal(read(c.a), read(c.b)), c.equal);
    // The swapped call catches a one-sided walk, which could miss the extra key b in
    // {"a":1,"b":1}.
    EXPECT_EQ(json_equal(read(c.b), read(c.a)), c.equal);
  }
}

TEST(JsonEqual, SignedAndUnsignedIntegersCompareByValue) {
  // Values built in code hold small integers as signed; those read hold them as unsigned.
  EXPECT_TRUE(json_equal(Json(5), read("5")));
  EXPECT_FALSE(json_equal(Json(-5), read("5")));
  EXPECT_FALSE(json_equal(Json(5), Json(5.0)));
  // Both sides have the same 64 bits, so a comparison that merely cast one to the other's type
  // would call them equal.
  EXPECT_FALSE(json_equal(Json(static_cast<uint64_t>(UINT64_MAX)), Json(static_cast<int64_t>(-1))));
}

}  // namespace
}  // namespace qx::models
