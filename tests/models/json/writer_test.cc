/*
 * Checks the compact JSON text that the writer produces, first for strings alone, then for whole
 * values, and last through two kinds of sink that must receive the same bytes.
 */
#include "models/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace qx::models::json {
namespace {

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x1f\x0b", 4), "\"\\u0000\\u0001\\u001f\\u000b\""},
      {"/\x7f", "\"/\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(out, c.input);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(JsonWriter, ValuesAreCompactAndSorted) {
  // Keys are inserted as b, a, c and must come out sorted at both levels. NaN turns into null.
  Json value = Json::object();
  value["b"] = Json::array({Json(static_cast<uint64_t>(1)), Json(static_cast<int64_t>(-2)), 2.0,
                            1e16, nullptr, true, false});
  value["a"] = Json::object({{"y", "s"}, {"x", 0.5}});
  value["c"] = std::nan("");
  EXPECT_EQ(to_text(value),
            R"({"a":{"x":0.5,"y":"s"},"b":[1,-2,2.0,1e16,null,true,false],"c":null})");
  EXPECT_EQ(to_text(Json::object()), "{}");
  EXPECT_EQ(to_text(Json::array()), "[]");
}

// A sink of the other shape (write / put), like the export's buffered file writer.
struct FileLikeSink {
  std::string bytes;
  void write(std::string_view s) { bytes.append(s); }
  void put(char c) { bytes.push_back(c); }
};

TEST(JsonWriter, WritesToEitherSinkShape) {
  Json value = Json::parse(R"({"k":["v\n",1.5,-3]})");
  FileLikeSink sink;
  write_value(sink, value);
  // Equality with to_text ties the two sink shapes together, and the literal below catches a
  // mistake common to both.
  EXPECT_EQ(sink.bytes, to_text(value));
  EXPECT_EQ(sink.bytes, R"({"k":["v\n",1.5,-3]})");
}

}  // namespace
}  // namespace qx::models::json
