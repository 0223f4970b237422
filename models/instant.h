// Instant: a UTC point in time with nanosecond precision, over the years -262144 to 262143.
// A leap second is held as a nanosecond part of 1e9 or more on second 59 (written as second
// 60). A value type; arithmetic is checked or saturating, never undefined.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "models/span.h"

namespace qx::models {

// The broken-down UTC form of an instant.
struct CivilTime {
  int64_t year = 1970;
  int month = 1;      // 1..12
  int day = 1;        // 1..31
  int hour = 0;       // 0..23
  int minute = 0;     // 0..59
  int second = 0;     // 0..59 (60 only through a leap nanosecond part)
  int64_t nanos = 0;  // 0..1,999,999,999; 1e9 and more only on second 59 (a leap second)
};

class Instant {
 public:
  static constexpr int64_t kMinYear = -262144;
  static constexpr int64_t kMaxYear = 262143;

  constexpr Instant() = default;  // the Unix epoch

  // From seconds and nanoseconds since the epoch; nothing when outside the range of years.
  // `nanos` 1e9..2e9-1 (a leap second) is accepted only where the second is 59.
  static std::optional<Instant> from_unix(int64_t secs, int64_t nanos);
  // Every 64-bit nanosecond count is a valid instant (1677-09-21 .. 2262-04-11).
  static Instant from_unix_nanos(int64_t nanos);
  static std::optional<Instant> from_civil(const CivilTime& civil);
  static Instant min();
  static Instant max();
  // The storable range: the instants whose nanosecond count fits in a signed 64-bit integer.
  static Instant min_storable() { return from_unix_nanos(INT64_MIN); }
  static Instant max_storable() { return from_unix_nanos(INT64_MAX); }

  constexpr int64_t unix_seconds() const { return secs_; }
  // 0..1,999,999,999 (above 999,999,999 only in a leap second).
  constexpr int64_t subsec_nanos() const { return nanos_; }
  bool is_leap_second() const { return nanos_ >= Span::kNanosPerSecond; }

  // Seconds × 1e9 + nanoseconds, or nothing when that leaves the signed 64-bit range.
  std::optional<int64_t> unix_nanos() const;
  CivilTime civil() const;

  std::optional<Instant> checked_add(Span span) const;
  std::optional<Instant> checked_sub(Span span) const;
  // Saturates at min() and max().
  Instant operator+(Span span) const;
  Instant operator-(Span span) const;
  Span operator-(Instant other) const;

  friend constexpr bool operator==(Instant, Instant) = default;
  friend constexpr std::strong_ordering operator<=>(Instant, Instant) = default;

 private:
  constexpr Instant(int64_t secs, int64_t nanos) : secs_(secs), nanos_(nanos) {}

  int64_t secs_ = 0;
  int64_t nanos_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date (any year in the instant range).
int64_t days_from_civil(int64_t year, int month, int day);
// The date of a day count (inverse of days_from_civil).
void civil_from_days(int64_t days, int64_t& year, int& month, int& day);
bool is_valid_date(int64_t year, int month, int day);

}  // namespace qx::models
