// Span: a signed length of time with nanosecond resolution, held as whole seconds (rounded down)
// and a nanosecond part 0..999,999,999, so that sums of spans may exceed the 64-bit nanosecond
// range. A value type; all operations are defined for every input (they saturate at the edges).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace qx::models {

class Span {
 public:
  static constexpr int64_t kNanosPerSecond = 1'000'000'000;

  constexpr Span() = default;
  // `nanos` may be any value; it is normalised into the seconds.
  static constexpr Span from_parts(int64_t secs, int64_t nanos);
  static constexpr Span from_nanos(int64_t nanos) {
    return from_parts(nanos / kNanosPerSecond, nanos % kNanosPerSecond);
  }
  static constexpr Span from_seconds(int64_t secs) { return Span(secs, 0); }
  static constexpr Span from_millis(int64_t ms) {
    return from_parts(ms / 1000, (ms % 1000) * 1'000'000);
  }
  static constexpr Span zero() { return Span(); }
  // The largest and smallest spans: the bounds at which arithmetic saturates.
  static constexpr Span max() { return Span(INT64_MAX, kNanosPerSecond - 1); }
  static constexpr Span min() { return Span(INT64_MIN, 0); }

  constexpr int64_t secs() const { return secs_; }
  constexpr int32_t subsec_nanos() const { return nanos_; }

  // Total nanoseconds, or nothing when the total leaves the signed 64-bit range.
  std::optional<int64_t> total_nanos() const;
  // Total nanoseconds, saturated at the signed 64-bit bounds.
  int64_t total_nanos_saturated() const;
  // The span in seconds: total nanoseconds as a double divided by 1e9; for a span beyond
  // the 64-bit nanosecond range, seconds plus the fraction computed in double.
  double seconds() const;

  constexpr bool is_negative() const { return secs_ < 0; }
  constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }

  // Checked arithmetic: nothing on overflow of the seconds.
  std::optional<Span> checked_add(Span other) const;
  std::optional<Span> checked_sub(Span other) const;
  // Saturating arithmetic.
  Span operator+(Span other) const;
  Span operator-(Span other) const;
  Span operator-() const;
  Span& operator+=(Span other) { return *this = *this + other; }
  Span& operator-=(Span other) { return *this = *this - other; }

  friend constexpr bool operator==(Span, Span) = default;
  friend constexpr std::strong_ordering operator<=>(Span, Span) = default;

  // Debug text for log records, e.g. "1.5s", "-0.25s".
  std::string debug() const;

 private:
  constexpr Span(int64_t secs, int32_t nanos) : secs_(secs), nanos_(nanos) {}

  int64_t secs_ = 0;
  int32_t nanos_ = 0;  // 0..999,999,999
};

constexpr Span Span::from_parts(int64_t secs, int64_t nanos) {
  int64_t carry = nanos / kNanosPerSecond;
  int64_t rest = nanos % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    carry -= 1;
  }
  int64_t total;
  if (__builtin_add_overflow(secs, carry, &total)) return carry > 0 ? max() : min();
  return Span(total, static_cast<int32_t>(rest));
}

}  // namespace qx::models
