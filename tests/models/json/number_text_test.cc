/*
 * Pins the text a double is turned into. One table drives json_number, token_number and
 * plain_number together, since for finite values they print the same significant digits and differ
 * in when they use an exponent. Separate tests cover the longest plain texts, rounding to fixed
 * decimals, and parsing the texts back to the same double.
 */
#include "models/json/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qx::models::json {
namespace {

struct NumberCase {
  double value;
  const char* json;
  const char* token;
  const char* plain;
};

TEST(NumberText, FormsOfShortestDigits) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // JSON has no infinities or NaN, so the first form gives null for them. At 0.00001 the token
  // form already has an exponent, while the JSON form waits until 1e-6.
  const NumberCase cases[] = {
      {2.0, "2.0", "2.0", "2"},
      {1.5, "1.5", "1.5", "1.5"},
      {1500.0, "1500.0", "1500.0", "1500"},
      {0.001, "0.001", "0.001", "0.001"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-5", "0.00001"},
      {1e-6, "1e-6", "1e-6", "0.000001"},
      {1e-7, "1e-7", "1e-7", "0.0000001"},
      {1.5e-7, "1.5e-7", "1.5e-7", "0.00000015"},
      {1e16, "1e16", "1e16", "10000000000000000"},
      {1.25e17, "1.25e17", "1.25e17", "125000000000000000"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998.0", "9999999999999998"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000"},
      {123456.789, "123456.789", "123456.789", "123456.789"},
      {1e10, "10000000000.0", "10000000000.0", "10000000000"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {0.0, "0.0", "0.0", "0"},
      {-0.0, "-0.0", "-0.0", "-0"},
      {-2.5, "-2.5", "-2.5", "-2.5"},
      {-1e-7, "-1e-7", "-1e-7", "-0.0000001"},
      {5e-324, "5e-324", "5e-324", nullptr},
      {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e308", nullptr},
      {kInf, "null", "inf", "inf"},
      {-kInf, "null", "-inf", "-inf"},
      {std::nan(""), "null", "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json_number(c.value), c.json);
    EXPECT_EQ(token_number(c.value), c.token);
    // A null plain column skips this check, as the extremes expand to hundreds of characters; the
    // next test measures those.
    if (c.plain) {
      EXPECT_EQ(plain_number(c.value), c.plain);
    }
  }
}

TEST(NumberText, PlainFormOfExtremesHasNoExponent) {
  std::string tiny = plain_number(5e-324);
  EXPECT_EQ(tiny.substr(0, 4), "0.00");
  EXPECT_EQ(tiny.back(), '5');
  EXPECT_EQ(tiny.size(), 2u + 323u + 1u);  // "0.", 323 zeros, "5"
  std::string huge = plain_number(1.7976931348623157e308);
  // An exponent of 308 means 309 digits before the point: 17 significant ones, then 292 zeros.
  EXPECT_EQ(huge.size(), 309u);
  EXPECT_EQ(huge.substr(0, 17), "17976931348623157");
  EXPECT_EQ(huge.find_first_not_of('0', 17), std::string::npos);
}

TEST(NumberText, FixedDecimalsRoundCorrectly) {
  EXPECT_EQ(fixed_number(9223372036.854776, 0), "9223372037");
  EXPECT_EQ(fixed_number(2.5, 0), "2");  // a tie goes to even
  // 0.125 is exact in binary, so this is a true tie as well, and the even 2 stays.
  EXPECT_EQ(fixed_number(0.125, 2), "0.12");
  EXPECT_EQ(fixed_number(1.0 / 3.0, 3), "0.333");
  EXPECT_EQ(fixed_number(-1.5, 1), "-1.5");
  EXPECT_EQ(fixed_number(std::nan(""), 2), "NaN");
}

TEST(NumberText, ShortestDigitsReadBack) {
  // 9007199254740993 is 2^53 + 1, which no double holds. The literal itself rounds to
  // 9007199254740992, and that double must come back.
  const double values[] = {0.1, 1.0 / 3.0, 2.0 / 3.0, 1e23, 9007199254740993.0, 4.35, 1e-300};
  for (double v : values) {
    EXPECT_EQ(std::stod(json_number(v)), v) << json_number(v);
    EXPECT_EQ(std::stod(plain_number(v)), v) << plain_number(v);
  }
}

}  // namespace
}  // namespace qx::models::json
