/*
 * Does arithmetic on spans held as seconds rounded down plus a non-negative nanosecond part, so
 * -0.25 s is secs_ -1 with nanos_ 750,000,000. The checked functions detect overflow of the
 * seconds and carry or borrow to bring the nanosecond part back into range; the binary operators
 * call them and pick a bound when they return nothing. In the same way total_nanos serves
 * total_nanos_saturated and seconds, which fall back when the total does not fit 64 bits.
 */
#include "models/span.h"

#include <cinttypes>
#include <cstdio>

namespace qx::models {

std::optional<int64_t> Span::total_nanos() const {
  int64_t scaled;
  if (__builtin_mul_overflow(secs_, kNanosPerSecond, &scaled)) {
    // secs_ × 1e9 may overflow while secs_ × 1e9 + nanos still fits (the most negative
    // values): compute from secs_ + 1 and subtract the missing second.
    if (secs_ < 0 && !__builtin_mul_overflow(secs_ + 1, kNanosPerSecond, &scaled)) {
      // For a total of INT64_MIN, secs_ is -9223372037 and nanos_ is 145,224,192: scaled is
      // -9223372036000000000, and adding 145,224,192 - 1,000,000,000 = -854,775,808 lands exactly
      // on the bound.
      int64_t result;
      if (__builtin_add_overflow(scaled, static_cast<int64_t>(nanos_) - kNanosPerSecond, &result))
        return std::nullopt;
      return result;
    }
    return std::nullopt;
  }
  int64_t result;
  if (__builtin_add_overflow(scaled, static_cast<int64_t>(nanos_), &result)) return std::nullopt;
  return result;
}

int64_t Span::total_nanos_saturated() const {
  if (auto n = total_nanos()) return *n;
  return secs_ < 0 ? INT64_MIN : INT64_MAX;
}

double Span::seconds() const {
  if (auto n = total_nanos()) return static_cast<double>(*n) / 1e9;
  return static_cast<double>(secs_) + static_cast<double>(nanos_) / 1e9;
}

std::optional<Span> Span::checked_add(Span other) const {
  int64_t secs;
  if (__builtin_add_overflow(secs_, other.secs_, &secs)) return std::nullopt;
  int64_t nanos = static_cast<int64_t>(nanos_) + other.nanos_;
  // Two parts sum to at most 1,999,999,998, so one carry is enough: 0.7 s + 0.6 s gives
  // 1,300,000,000, kept as 300,000,000 with one more second.
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    if (__builtin_add_overflow(secs, 1, &secs)) return std::nullopt;
  }
  return Span(secs, static_cast<int32_t>(nanos));
}

std::optional<Span> Span::checked_sub(Span other) const {
  int64_t secs;
  if (__builtin_sub_overflow(secs_, other.secs_, &secs)) return std::nullopt;
  int64_t nanos = static_cast<int64_t>(nanos_) - other.nanos_;
  if (nanos < 0) {
    // Borrows one second: 1.25 s - 0.5 s gives 1 s and -250,000,000 ns, which becomes 0 s and
    // 750,000,000 ns.
    nanos += kNanosPerSecond;
    if (__builtin_sub_overflow(secs, 1, &secs)) return std::nullopt;
  }
  return Span(secs, static_cast<int32_t>(nanos));
}

Span Span::operator+(Span other) const {
  if (auto r = checked_add(other)) return *r;
  // A sum can only overflow in the direction of other's sign, so that sign picks the bound.
  return other.secs_ < 0 ? min() : max();
}

Span Span::operator-(Span other) const {
  if (auto r = checked_sub(other)) return *r;
  // Subtracting a negative span can only overflow upwards, so the bounds are the reverse of those
  // in operator+.
  return other.secs_ < 0 ? max() : min();
}

// Negating min() saturates to max(), because 0 - INT64_MIN does not fit.
Span Span::operator-() const { return zero() - *this; }

std::string Span::debug() const {
  // Rendered as signed seconds with the nanosecond fraction, trailing zeros dropped.
  char buf[64];
  bool neg = secs_ < 0;
  uint64_t whole;
  uint32_t frac;
  if (!neg) {
    whole = static_cast<uint64_t>(secs_);
    frac = static_cast<uint32_t>(nanos_);
  } else if (nanos_ == 0) {
    // Negated in unsigned arithmetic, since the magnitude of INT64_MIN does not fit int64_t.
    whole = static_cast<uint64_t>(0) - static_cast<uint64_t>(secs_);
    frac = 0;
  } else {
    // Undoes the rounding down: for -0.25 s, secs_ -1 and nanos_ 750,000,000 give whole 0 and frac
    // 250,000,000. The minus sign comes from neg, as whole may be 0.
    whole = static_cast<uint64_t>(0) - static_cast<uint64_t>(secs_ + 1);
    frac = static_cast<uint32_t>(kNanosPerSecond - nanos_);
  }
  int len = std::snprintf(buf, sizeof buf, "%s%" PRIu64, neg ? "-" : "", whole);
  if (frac != 0) {
    char digits[16];
    // Padding to nine digits keeps the leading zeros: 5,000,000 ns becomes "005000000" and is then
    // cut to "005".
    std::snprintf(digits, sizeof digits, "%09u", frac);
    int end = 9;
    while (end > 0 && digits[end - 1] == '0') --end;
    digits[end] = '\0';
    len += std::snprintf(buf + len, sizeof buf - len, ".%s", digits);
  }
  std::snprintf(buf + len, sizeof buf - len, "s");
  return buf;
}

}  // namespace qx::models
