/*
 * Turns doubles and integers into text without regard to locale. For the JSON, token and plain
 * forms, shortest() reduces a double to its digits and a decimal point position, and put_decimal
 * or put_exponent_form lays them out; the forms differ in when they switch to an exponent and
 * whether they force a fraction. The sign, zero and non-finite values are dealt with before
 * shortest(), which cannot represent them. The helpers write at p and return the new end without
 * any bounds check, so each caller's buffer must fit its longest form.
 */
#include "models/json/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace qx::models::json {
namespace {

// The shortest digits of |value| (finite, not zero): value = 0.d1d2...dn × 10^point.
struct Digits {
  // A double needs at most 17 significant digits to read back the same, so 24 places are enough.
  char d[24];
  int n = 0;
  int point = 0;
};

// 1250 is printed as 1.25e+03, which gives the digits 125, n = 3 and point = 4, that is 0.125 ×
// 10^4.
Digits shortest(double value) {
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  // Form: d[.ddd]e(+|-)XX
  Digits out;
  const char* p = buf;
  out.d[out.n++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') out.d[out.n++] = *p++;
  }
  ++p;  // 'e'
  bool negative = *p == '-';
  ++p;
  int exp = 0;
  while (p < res.ptr) exp = exp * 10 + (*p++ - '0');
  // The scientific form has one digit before its point, while Digits puts the point before the
  // first digit, hence the 1 added.
  out.point = (negative ? -exp : exp) + 1;
  return out;
}

char* put(char* p, const char* s, size_t n) {
  std::memcpy(p, s, n);
  return p + n;
}

char* zeros(char* p, int count) {
  for (int i = 0; i < count; ++i) *p++ = '0';
  return p;
}

char* put_exponent(char* p, int exp) {
  if (exp < 0) {
    *p++ = '-';
    exp = -exp;
  }
  return std::to_chars(p, p + 8, exp).ptr;
}

// The digits with the point placed by `point`; at least `min_fraction` fraction digits
// (0 or 1). Without exponent.
char* put_decimal(char* p, const Digits& d, int min_fraction) {
  // 0.001 has the digit 1 and point -2: "0.", two zeros, then the digit.
  if (d.point <= 0) {
    *p++ = '0';
    *p++ = '.';
    p = zeros(p, -d.point);
    return put(p, d.d, d.n);
  }
  // A whole number: 2000 has the digit 2 and point 4, so three zeros fill the places up to the
  // point.
  if (d.point >= d.n) {
    p = put(p, d.d, d.n);
    p = zeros(p, d.point - d.n);
    if (min_fraction > 0) {
      *p++ = '.';
      *p++ = '0';
    }
    return p;
  }
  // The point falls inside the digits: 125 with point 2 gives 12.5. A fraction digit is present
  // anyway, so min_fraction does not matter.
  p = put(p, d.d, d.point);
  *p++ = '.';
  return put(p, d.d + d.point, d.n - d.point);
}

char* put_exponent_form(char* p, const Digits& d) {
  *p++ = d.d[0];
  if (d.n > 1) {
    *p++ = '.';
    p = put(p, d.d + 1, d.n - 1);
  }
  *p++ = 'e';
  return put_exponent(p, d.point - 1);
}

size_t non_finite(double value, char* buf) {
  // NaN is tested first because it compares false with 0 and would otherwise come out as "inf".
  if (std::isnan(value)) return static_cast<size_t>(put(buf, "NaN", 3) - buf);
  if (value < 0) return static_cast<size_t>(put(buf, "-inf", 4) - buf);
  return static_cast<size_t>(put(buf, "inf", 3) - buf);
}

}  // namespace

size_t json_number_chars(double value, char* buf) {
  if (!std::isfinite(value)) return static_cast<size_t>(put(buf, "null", 4) - buf);
  char* p = buf;
  if (std::signbit(value)) *p++ = '-';
  // The sign is already written, so negative zero gives "-0.0".
  if (value == 0) return static_cast<size_t>(put(p, "0.0", 3) - buf);
  Digits d = shortest(value);
  int k = d.point;
  // k is the decimal exponent plus one. 1e15 has k = 16 and stays decimal, 1e16 has k = 17 and
  // takes the exponent form; at the small end 0.00001 (k = -4) is decimal and 1e-6 (k = -5) is
  // not.
  if (k - d.n >= 0 && k <= 16) {
    p = put_decimal(p, d, 1);
  } else if (k > 0 && k <= 16) {
    p = put_decimal(p, d, 0);
  } else if (k > -5 && k <= 0) {
    p = put_decimal(p, d, 0);
  } else {
    p = put_exponent_form(p, d);
  }
  return static_cast<size_t>(p - buf);
}

size_t token_number_chars(double value, char* buf) {
  if (!std::isfinite(value)) return non_finite(value, buf);
  char* p = buf;
  if (std::signbit(value)) *p++ = '-';
  if (value == 0) return static_cast<size_t>(put(p, "0.0", 3) - buf);
  Digits d = shortest(value);
  double magnitude = std::fabs(value);
  // The lower limit differs from json_number_chars: 0.00001 is written 1e-5 here and 0.00001
  // there.
  if (magnitude < 1e-4 || magnitude >= 1e16) {
    p = put_exponent_form(p, d);
  } else {
    p = put_decimal(p, d, 1);
  }
  return static_cast<size_t>(p - buf);
}

std::string json_number(double value) {
  char buf[kNumberBufferSize];
  return std::string(buf, json_number_chars(value, buf));
}

std::string token_number(double value) {
  char buf[kNumberBufferSize];
  return std::string(buf, token_number_chars(value, buf));
}

std::string plain_number(double value) {
  char buf[400];  // up to 324 zeros after the point, or 308 before it
  if (!std::isfinite(value)) return std::string(buf, non_finite(value, buf));
  char* p = buf;
  if (std::signbit(value)) *p++ = '-';
  if (value == 0) {
    *p++ = '0';
  } else {
    p = put_decimal(p, shortest(value), 0);
  }
  return std::string(buf, static_cast<size_t>(p - buf));
}

std::string fixed_number(double value, int digits) {
  if (!std::isfinite(value)) {
    char buf[8];
    return std::string(buf, non_finite(value, buf));
  }
  if (digits < 0) digits = 0;
  // The largest double has 309 digits before the point; with a sign and the point that is 311
  // characters, so 330 plus the decimals always fits. The unused tail is cut off afterwards.
  std::string out(static_cast<size_t>(330 + digits), '\0');
  auto res =
      std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, digits);
  out.resize(static_cast<size_t>(res.ptr - out.data()));
  return out;
}

// The end passed is buf + 24 whatever the value, so buf needs 24 bytes. The longest text,
// -9223372036854775808, takes 20.
size_t int_chars(int64_t value, char* buf) {
  return static_cast<size_t>(std::to_chars(buf, buf + 24, value).ptr - buf);
}

size_t uint_chars(uint64_t value, char* buf) {
  return static_cast<size_t>(std::to_chars(buf, buf + 24, value).ptr - buf);
}

}  // namespace qx::models::json
