#include "datastore/internal/export_text.h"

#include <charconv>
#include <cstring>

#include "models/instant.h"

namespace qx::datastore {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

char* put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Exactly `width` digits of `v` (v < 10^width).
char* put_fixed(char* p, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

char* put_uint(char* p, uint64_t v) { return std::to_chars(p, p + 20, v).ptr; }

// The difference as a sign and a magnitude; false when it leaves the 64-bit range.
bool difference(int64_t start, int64_t end, bool& negative, uint64_t& magnitude) {
  int64_t d;
  if (__builtin_sub_overflow(end, start, &d)) return false;
  negative = d < 0;
  magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  return true;
}

}  // namespace

size_t ExportTimeText::write(int64_t nanos, bool zulu, char* out) {
  int64_t secs = nanos / kNanosPerSecond;
  int64_t frac = nanos % kNanosPerSecond;
  if (frac < 0) {
    frac += kNanosPerSecond;
    secs -= 1;
  }
  int64_t day = secs / kSecondsPerDay;
  int64_t in_day = secs % kSecondsPerDay;
  if (in_day < 0) {
    in_day += kSecondsPerDay;
    day -= 1;
  }
  if (day != day_) {
    // 64-bit nanoseconds span the years 1677..2262: always four digits, no sign.
    int64_t year;
    int month;
    int mday;
    models::civil_from_days(day, year, month, mday);
    char* p = put_fixed(date_, static_cast<uint64_t>(year), 4);
    *p++ = '-';
    p = put2(p, month);
    *p++ = '-';
    put2(p, mday);
    day_ = day;
  }
  char* p = out;
  std::memcpy(p, date_, sizeof date_);
  p += sizeof date_;
  *p++ = 'T';
  p = put2(p, static_cast<int>(in_day / 3600));
  *p++ = ':';
  p = put2(p, static_cast<int>(in_day / 60 % 60));
  *p++ = ':';
  p = put2(p, static_cast<int>(in_day % 60));
  if (frac != 0) {
    *p++ = '.';
    auto f = static_cast<uint64_t>(frac);
    if (f % 1'000'000 == 0) {
      p = put_fixed(p, f / 1'000'000, 3);
    } else if (f % 1'000 == 0) {
      p = put_fixed(p, f / 1'000, 6);
    } else {
      p = put_fixed(p, f, 9);
    }
  }
  if (zulu) {
    *p++ = 'Z';
  } else {
    std::memcpy(p, "+00:00", 6);
    p += 6;
  }
  return static_cast<size_t>(p - out);
}

bool json_duration_chars(int64_t start, int64_t end, char* out, size_t& size) {
  bool negative;
  uint64_t magnitude;
  if (!difference(start, end, negative, magnitude)) return false;
  char* p = out;
  if (magnitude == 0) {
    std::memcpy(p, "0.0", 3);
    size = 3;
    return true;
  }
  // The double is nanoseconds / 1e9, correctly rounded from an exact integer (below 2^53). A
  // decimal of at most fifteen significant digits is then the shortest text that reads back
  // as it, so its digits are those of the nanoseconds. Below 1e-5 s the writer switches to
  // the exponent form.
  if (magnitude < 10'000 || magnitude >= 1'000'000'000'000'000) return false;
  if (negative) *p++ = '-';
  p = put_uint(p, magnitude / kNanosPerSecond);
  *p++ = '.';
  uint64_t fraction = magnitude % kNanosPerSecond;
  if (fraction == 0) {
    *p++ = '0';
  } else {
    char* digits = p;
    p = put_fixed(p, fraction, 9);
    while (p[-1] == '0' && p > digits + 1) --p;
  }
  size = static_cast<size_t>(p - out);
  return true;
}

bool csv_duration_chars(int64_t start, int64_t end, char* out, size_t& size) {
  bool negative;
  uint64_t magnitude;
  if (!difference(start, end, negative, magnitude)) return false;
  char* p = out;
  if (negative) *p++ = '-';
  p = put_uint(p, magnitude / kNanosPerSecond);
  *p++ = '.';
  p = put_fixed(p, magnitude % kNanosPerSecond, 9);
  size = static_cast<size_t>(p - out);
  return true;
}

}  // namespace qx::datastore
