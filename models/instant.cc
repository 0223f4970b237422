/*
 * Converts between calendar fields and seconds since the epoch, and does range-checked arithmetic
 * on instants. from_civil validates the fields, turns the date into a day count and finishes in
 * from_unix, which checks the year range and the leap-second rule; civil takes the reverse path.
 * Checked addition and subtraction go through Span and return by from_unix too, and the operators
 * replace a failure with the nearer end of the range.
 */
#include "models/instant.h"

namespace qx::models {
namespace {

constexpr int64_t kSecondsPerDay = 86'400;

// Division in C++ truncates toward zero, which would put times before the epoch on the wrong day.
// For -1 second, -1 / 86400 is 0, but the floor is -1, the day before the epoch.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int days_in_month(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the previous one and a leap
  // day comes last. For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080;
  // 584388 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& year, int& month, int& day) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections remove leap days before dividing by 365. The last term matters on the final
  // day of a 400-year era: doe 146096 gives 145999 / 365 = 399, where without it the result would
  // be 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2);
}

bool is_valid_date(int64_t year, int month, int day) {
  if (year < Instant::kMinYear || year > Instant::kMaxYear) return false;
  if (month < 1 || month > 12) return false;
  return day >= 1 && day <= days_in_month(year, month);
}

namespace {
const int64_t kMinSecs = days_from_civil(Instant::kMinYear, 1, 1) * kSecondsPerDay;
const int64_t kMaxSecs =
    days_from_civil(Instant::kMaxYear, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;
}  // namespace

std::optional<Instant> Instant::from_unix(int64_t secs, int64_t nanos) {
  if (nanos < 0 || nanos >= 2 * Span::kNanosPerSecond) return std::nullopt;
  if (secs < kMinSecs || secs > kMaxSecs) return std::nullopt;
  // A leap second must sit on second 59 of its minute: 59 passes, while 60 is compared with 119
  // and refused.
  if (nanos >= Span::kNanosPerSecond && floor_div(secs, 60) * 60 + 59 != secs) return std::nullopt;
  return Instant(secs, nanos);
}

Instant Instant::from_unix_nanos(int64_t nanos) {
  // Remainder first: floor(nanos / 1e9) × 1e9 can lie below INT64_MIN.
  int64_t rem = nanos % Span::kNanosPerSecond;
  // The remainder takes the sign of the count, so -1 becomes 999,999,999 nanoseconds on second -1.
  if (rem < 0) rem += Span::kNanosPerSecond;
  return Instant(floor_div(nanos, Span::kNanosPerSecond), rem);
}

std::optional<Instant> Instant::from_civil(const CivilTime& c) {
  if (!is_valid_date(c.year, c.month, c.day)) return std::nullopt;
  if (c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 59 ||
      c.nanos < 0)
    return std::nullopt;
  int64_t secs = days_from_civil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 +
                 c.minute * 60 + c.second;
  return from_unix(secs, c.nanos);
}

Instant Instant::min() { return Instant(kMinSecs, 0); }
Instant Instant::max() { return Instant(kMaxSecs, Span::kNanosPerSecond - 1); }

std::optional<int64_t> Instant::unix_nanos() const {
  return Span::from_parts(secs_, nanos_).total_nanos();
}

CivilTime Instant::civil() const {
  CivilTime c;
  int64_t days = floor_div(secs_, kSecondsPerDay);
  int64_t rem = secs_ - days * kSecondsPerDay;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = nanos_;
  return c;
}

std::optional<Instant> Instant::checked_add(Span span) const {
  // A leap second is folded into the following second before adding.
  auto base = Span::from_parts(secs_, nanos_);
  auto sum = base.checked_add(span);
  if (!sum) return std::nullopt;
  return from_unix(sum->secs(), sum->subsec_nanos());
}

std::optional<Instant> Instant::checked_sub(Span span) const {
  auto base = Span::from_parts(secs_, nanos_);
  auto diff = base.checked_sub(span);
  if (!diff) return std::nullopt;
  return from_unix(diff->secs(), diff->subsec_nanos());
}

Instant Instant::operator+(Span span) const {
  if (auto r = checked_add(span)) return *r;
  // A failure means the sum left the range, and the sign of the span tells at which end.
  return span.is_negative() ? min() : max();
}

Instant Instant::operator-(Span span) const {
  if (auto r = checked_sub(span)) return *r;
  // Reversed from addition, since subtracting a negative span moves forward in time.
  return span.is_negative() ? max() : min();
}

Span Instant::operator-(Instant other) const {
  // Both lie within ±2^43 seconds, so the difference never overflows.
  return Span::from_parts(secs_ - other.secs_, nanos_ - other.nanos_);
}

}  // namespace qx::models
