/*
 * TOML text is parsed into a table or an error value, and the nodes of a table are then named by
 * kind for use in messages. The error cases check the line on which the parser places the fault.
 */
#include "program/toml_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::program {
namespace {

TEST(ParseToml, DocumentGivesItsTable) {
  auto doc = parse_toml("[daemon]\npull = true\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["daemon"]["pull"].value<bool>(), true);
}

// Every syntax error comes back as a value, with the place the parser names.
TEST(ParseToml, SyntaxErrorsKeepTheirPlace) {
  struct Case {
    const char* text;
    uint32_t line;
  };
  const Case cases[] = {
      {"enabled = \n", 1},
      {"port = 1\nport = 2\n", 2},
      {"ok = 1\naddress = \"open\n", 2},
      {"[daemon\n", 1},
  };
  for (const auto& c : cases) {
    auto doc = parse_toml(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_FALSE(doc.error().description.empty()) << c.text;
    EXPECT_EQ(doc.error().where.begin.line, c.line) << c.text;
    EXPECT_GT(doc.error().where.begin.column, 0u) << c.text;
  }
}

TEST(TomlValueKind, EveryKindOfValue) {
  struct Case {
    const char* value;
    const char* kind;
  };
  // Integers and booleans are named with their value, while a string gives only "string", so its
  // content does not get into a message.
  const Case cases[] = {
      {"\"the key\"", "string"}, {"5", "integer `5`"},       {"-5", "integer `-5`"},
      {"1.5", "floating point"}, {"true", "boolean `true`"}, {"false", "boolean `false`"},
      {"1979-05-27", "date"},    {"07:32:00", "time"},       {"1979-05-27T07:32:00Z", "date-time"},
      {"[1, 2]", "sequence"},    {"{ a = 1 }", "map"},
  };
  for (const auto& c : cases) {
    auto doc = parse_toml(std::string("v = ") + c.value);
    ASSERT_TRUE(doc) << c.value;
    // The node belongs to doc and is valid only while doc lives; get gives null for a missing key.
    const toml::node* node = doc->get("v");
    ASSERT_NE(node, nullptr) << c.value;
    EXPECT_EQ(toml_value_kind(*node), c.kind) << c.value;
  }
}

}  // namespace
}  // namespace qx::program
