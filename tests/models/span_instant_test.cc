/*
 * Tests signed time spans and the instants built on them, mostly at the edges of their ranges.
 * Plain operators clamp to the nearest end, while checked_add and the 64-bit nanosecond
 * conversions return nullopt when a result does not fit. Instants are built from civil fields,
 * which are validated, and are read back through civil().
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "models/instant.h"
#include "models/span.h"

namespace qx::models {
namespace {

TEST(Span, NormalisesNegativeNanosIntoSeconds) {
  // The fraction is kept non-negative by rounding the seconds down: -0.5 s is stored as -1 s plus
  // 500,000,000 ns.
  auto s = Span::from_nanos(-500'000'000);
  EXPECT_EQ(s.secs(), -1);
  EXPECT_EQ(s.subsec_nanos(), 500'000'000);
  EXPECT_EQ(s.total_nanos(), -500'000'000);
  EXPECT_DOUBLE_EQ(s.seconds(), -0.5);
  EXPECT_EQ(s.debug(), "-0.5s");
}

TEST(Span, TotalNanosAtTheEdgesOfTheRange) {
  EXPECT_EQ(Span::from_nanos(INT64_MIN).total_nanos(), INT64_MIN);
  EXPECT_EQ(Span::from_nanos(INT64_MAX).total_nanos(), INT64_MAX);
  // One nanosecond beyond either edge is no longer a 64-bit count.
  EXPECT_EQ((Span::from_nanos(INT64_MAX) + Span::from_nanos(1)).total_nanos(), std::nullopt);
  EXPECT_EQ((Span::from_nanos(INT64_MIN) - Span::from_nanos(1)).total_nanos(), std::nullopt);
  // The full range of a span is wider than 64-bit nanoseconds, so this variant clamps where
  // total_nanos would give nullopt.
  EXPECT_EQ(Span::max().total_nanos_saturated(), INT64_MAX);
  EXPECT_EQ(Span::min().total_nanos_saturated(), INT64_MIN);
}

TEST(Span, ArithmeticSaturatesInsteadOfOverflowing) {
  EXPECT_EQ(Span::max() + Span::from_seconds(1), Span::max());
  EXPECT_EQ(Span::min() - Span::from_seconds(1), Span::min());
  EXPECT_EQ(-Span::min(), Span::max());
  EXPECT_EQ(Span::max().checked_add(Span::from_nanos(1)), std::nullopt);
  EXPECT_EQ(Span::from_millis(1500) + Span::from_millis(700), Span::from_millis(2200));
  // By the same rounding, -1 ns is second -1 with 999,999,999 ns, so the seconds must decide the
  // order before the fraction does.
  EXPECT_LT(Span::from_nanos(-1), Span::zero());
}

TEST(Instant, CivilRoundTripAcrossEras) {
  struct Case {
    CivilTime civil;
  };
  // The rows take in a leap day, a date in a year divisible by 400, a negative year, and both ends
  // of the supported years.
  const CivilTime cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {2024, 2, 29, 23, 59, 59, 999'999'999},
      {1600, 3, 1, 12, 0, 0, 5},
      {-1, 12, 31, 0, 0, 0, 0},
      {Instant::kMinYear, 1, 1, 0, 0, 0, 0},
      {Instant::kMaxYear, 12, 31, 23, 59, 59, 999'999'999},
  };
  for (const auto& c : cases) {
    auto t = Instant::from_civil(c);
    ASSERT_TRUE(t) << c.year;
    auto back = t->civil();
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
    EXPECT_EQ(back.hour, c.hour);
    EXPECT_EQ(back.minute, c.minute);
    EXPECT_EQ(back.second, c.second);
    EXPECT_EQ(back.nanos, c.nanos);
  }
  EXPECT_FALSE(Instant::from_civil({2023, 2, 29, 0, 0, 0, 0}));
  EXPECT_FALSE(Instant::from_civil({Instant::kMaxYear + 1, 1, 1, 0, 0, 0, 0}));
}

TEST(Instant, StorableRangeMatchesSixtyFourBitNanoseconds) {
  auto lo = Instant::min_storable().civil();
  EXPECT_EQ(lo.year, 1677);
  EXPECT_EQ(lo.month, 9);
  EXPECT_EQ(lo.day, 21);
  // INT64_MIN ends in 854,775,808 ns below a whole second; counted up from the second beneath,
  // that leaves 1,000,000,000 - 854,775,808 = 145,224,192.
  EXPECT_EQ(lo.nanos, 145'224'192);
  auto hi = Instant::max_storable().civil();
  EXPECT_EQ(hi.year, 2262);
  EXPECT_EQ(hi.nanos, 854'775'807);
  EXPECT_EQ(Instant::max_storable().unix_nanos(), INT64_MAX);
  EXPECT_EQ(Instant::min_storable().unix_nanos(), INT64_MIN);
  EXPECT_EQ((Instant::max_storable() + Span::from_nanos(1)).unix_nanos(), std::nullopt);
}

TEST(Instant, LeapSecondOnlyOnSecondFiftyNine) {
  // Nanos of a full second or more mark a leap second: 1,500,000,000 on second 59 is half a second
  // into 23:59:60.
  auto leap = Instant::from_civil({2016, 12, 31, 23, 59, 59, 1'500'000'000});
  ASSERT_TRUE(leap);
  EXPECT_TRUE(leap->is_leap_second());
  auto next = Instant::from_civil({2017, 1, 1, 0, 0, 0, 0});
  // The leap second still sorts before midnight, although its nanos run past one second.
  EXPECT_LT(*leap, *next);
  EXPECT_FALSE(Instant::from_civil({2016, 12, 31, 23, 59, 58, 1'500'000'000}));
  // Arithmetic folds the leap second into the following second.
  EXPECT_EQ(*leap + Span::zero(), *Instant::from_civil({2017, 1, 1, 0, 0, 0, 500'000'000}));
}

TEST(Instant, ArithmeticSaturatesAtTheEndsOfTheRange) {
  EXPECT_EQ(Instant::max() + Span::from_seconds(1), Instant::max());
  EXPECT_EQ(Instant::min() - Span::from_seconds(1), Instant::min());
  EXPECT_EQ(Instant::max().checked_add(Span::max()), std::nullopt);
  EXPECT_EQ(Instant::from_unix_nanos(10) - Instant::from_unix_nanos(25), Span::from_nanos(-15));
}

}  // namespace
}  // namespace qx::models
