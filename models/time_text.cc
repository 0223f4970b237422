/*
 * Reads and writes instants as text. Both scanners move a Cursor over the text from left to right,
 * fill a Fields and pass it to to_instant, which removes the offset; they differ in the white
 * space, digit counts and offset forms they accept. A failing step ends the scan with its Status,
 * which the public readers turn into a message or drop. The writers share write_time, which
 * appends the UTC form with either ending.
 */
#include "models/time_text.h"

#include <cstdint>

namespace qx::models {
namespace {

// Scanning passes these codes around and builds no strings; message() supplies the text once, when
// a public reader reports a failure.
enum class Status : uint8_t { kOk, kTooShort, kInvalid, kOutOfRange, kTooLong };

const char* message(Status status) {
  switch (status) {
    case Status::kTooShort:
      return "premature end of input";
    case Status::kInvalid:
      return "input contains invalid characters";
    case Status::kOutOfRange:
      return "input is out of range";
    case Status::kTooLong:
      return "trailing input";
    case Status::kOk:
      break;
  }
  return "";
}

constexpr int64_t kSecondsPerDay = 86'400;
// "YYYY-MM-DDTHH:MM:SS"
constexpr size_t kShortestDateTime = 19;
// U+2212 MINUS SIGN in UTF-8.
constexpr std::string_view kUnicodeMinus = "\xE2\x88\x92";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The range '\t'..'\r' is the codes 9 to 13: tab, line feed, vertical tab, form feed and carriage
// return.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The broken-down local time and offset as read, before the conversion to UTC.
struct Fields {
  int64_t year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanos = 0;
  int offset_secs = 0;  // east of UTC
};

// A forward-only view of the text being read. Every scanning step returns kOk or the reason.
class Cursor {
 public:
  // Keeps pointers into the caller's text, which must outlive the cursor.
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return p_ == end_; }
  // Neither peek nor advance checks for the end, so callers test at_end first.
  char peek() const { return *p_; }
  void advance(size_t n = 1) { p_ += n; }
  bool starts_with(std::string_view s) const {
    return static_cast<size_t>(end_ - p_) >= s.size() && std::string_view(p_, s.size()) == s;
  }

  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  Status expect(char c) {
    if (at_end()) return Status::kTooShort;
    if (*p_ != c) return Status::kInvalid;
    ++p_;
    return Status::kOk;
  }

  // Between `min` and `max` digits (at most 9), stopping at the first non-digit.
  Status digits(int min, int max, int& value) {
    value = 0;
    int n = 0;
    // Stopping at `max` leaves a surplus digit for the next step: "012" read with max 2 leaves the
    // '2', which a following expect rejects. The limit of nine digits keeps the value within int.
    while (n < max && p_ != end_ && is_digit(*p_)) {
      value = value * 10 + (*p_ - '0');
      ++p_;
      ++n;
    }
    // Too few digits is a premature end only if the text is used up: "5" is too short for two
    // digits, "5:" is invalid.
    if (n < min) return at_end() ? Status::kTooShort : Status::kInvalid;
    return Status::kOk;
  }

  // One or more fraction digits; the first nine count.
  Status fraction(int64_t& nanos) {
    if (at_end()) return Status::kTooShort;
    if (!is_digit(*p_)) return Status::kInvalid;
    nanos = 0;
    int n = 0;
    // Digits after the ninth are consumed but dropped, so the value is cut off, not rounded.
    for (; p_ != end_ && is_digit(*p_); ++p_) {
      if (n < 9) {
        nanos = nanos * 10 + (*p_ - '0');
        ++n;
      }
    }
    // Scales a short fraction to nanoseconds: ".5" reads 5 and is multiplied by ten eight times to
    // 500,000,000.
    for (; n < 9; ++n) nanos *= 10;
    return Status::kOk;
  }

  // '+', '-' or U+2212; kInvalid when none is there.
  Status sign(int& sign) {
    // Reads a byte without an end check; both callers have ruled out the end of the text before
    // the call.
    if (*p_ == '+' || *p_ == '-') {
      sign = *p_ == '+' ? 1 : -1;
      ++p_;
      return Status::kOk;
    }
    if (starts_with(kUnicodeMinus)) {
      sign = -1;
      p_ += kUnicodeMinus.size();
      return Status::kOk;
    }
    return Status::kInvalid;
  }

 private:
  const char* p_;
  const char* end_;
};

// Returns from the enclosing function at the first status other than kOk, so it fits only
// functions that return Status, and later steps may rely on the earlier ones having passed.
#define TRY_SCAN(expr)                           \
  do {                                           \
    if (Status s_ = (expr); s_ != Status::kOk) { \
      return s_;                                 \
    }                                            \
  } while (0)

Status check_range(bool in_range) { return in_range ? Status::kOk : Status::kOutOfRange; }

Status check_date(const Fields& f) {
  // The month test comes first so that is_valid_date is called only with a month from 1 to 12.
  return check_range(f.month >= 1 && f.month <= 12 && is_valid_date(f.year, f.month, f.day));
}

// Local fields minus the offset; a leap second stays on second 59 of the UTC minute because
// offsets are whole minutes.
Status to_instant(const Fields& f, Instant& out) {
  int64_t second = f.second;
  int64_t nanos = f.nanos;
  // 23:59:60.5 is held as second 59 with 1,500,000,000 ns; write_time reverses this.
  if (second == 60) {
    second = 59;
    nanos += Span::kNanosPerSecond;
  }
  int64_t local = days_from_civil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600 +
                  f.minute * 60 + second;
  // An offset east of UTC is subtracted: 1970-01-01T01:00:00+02:00 gives 3600 - 7200 = -3600,
  // which is 23:00 on the day before. The shift can leave the supported range even though each
  // field was valid, hence the check below.
  auto instant = Instant::from_unix(local - f.offset_secs, nanos);
  if (!instant) return Status::kOutOfRange;
  out = *instant;
  return Status::kOk;
}

Status scan_strict(std::string_view text, Instant& out) {
  if (text.size() < kShortestDateTime) return Status::kTooShort;
  Cursor c(text);
  Fields f;
  int year;
  TRY_SCAN(c.digits(4, 4, year));
  f.year = year;
  TRY_SCAN(c.expect('-'));
  TRY_SCAN(c.digits(2, 2, f.month));
  // Each field is checked before the next is read, so the leftmost fault decides the error: month
  // 13 followed by a malformed day is out of range, not invalid.
  TRY_SCAN(check_range(f.month >= 1 && f.month <= 12));
  TRY_SCAN(c.expect('-'));
  TRY_SCAN(c.digits(2, 2, f.day));
  // Needs the year and month already in f: day 29 of February passes for 2024 and fails for 2023.
  TRY_SCAN(check_date(f));
  if (c.at_end()) return Status::kTooShort;
  if (c.peek() != 'T' && c.peek() != 't' && c.peek() != ' ') return Status::kInvalid;
  c.advance();
  TRY_SCAN(c.digits(2, 2, f.hour));
  TRY_SCAN(check_range(f.hour <= 23));
  TRY_SCAN(c.expect(':'));
  TRY_SCAN(c.digits(2, 2, f.minute));
  TRY_SCAN(check_range(f.minute <= 59));
  TRY_SCAN(c.expect(':'));
  TRY_SCAN(c.digits(2, 2, f.second));
  // Second 60 is accepted in any minute, not just at 23:59.
  TRY_SCAN(check_range(f.second <= 60));
  if (!c.at_end() && c.peek() == '.') {
    c.advance();
    TRY_SCAN(c.fraction(f.nanos));
  }
  // Reports a missing offset, and also guards the peek and the sign call that follow.
  if (c.at_end()) return Status::kTooShort;
  if (c.peek() == 'Z' || c.peek() == 'z') {
    c.advance();
  } else {
    int sign;
    int hours;
    int minutes;
    TRY_SCAN(c.sign(sign));
    TRY_SCAN(c.digits(2, 2, hours));
    TRY_SCAN(check_range(hours <= 23));
    TRY_SCAN(c.expect(':'));
    TRY_SCAN(c.digits(2, 2, minutes));
    TRY_SCAN(check_range(minutes <= 59));
    // The sign covers hours and minutes alike: "-05:30" gives -(18,000 + 1,800) = -19,800.
    f.offset_secs = sign * (hours * 3600 + minutes * 60);
  }
  if (!c.at_end()) return Status::kTooLong;
  return to_instant(f, out);
}

// A year of one to four digits, or a sign and any number of digits.
Status scan_lenient_year(Cursor& c, int64_t& year) {
  if (c.at_end()) return Status::kTooShort;
  int sign = 1;
  if (c.peek() == '+' || c.peek() == '-') {
    sign = c.peek() == '+' ? 1 : -1;
    c.advance();
    if (c.at_end()) return Status::kTooShort;
    if (!is_digit(c.peek())) return Status::kInvalid;
    int64_t value = 0;
    // Loops by itself because digits() takes nine digits at most; here leading zeros may run on,
    // so "+0000000002024" is 2024.
    for (; !c.at_end() && is_digit(c.peek()); c.advance()) {
      value = value * 10 + (c.peek() - '0');
      // Far beyond the range of years, and far from overflowing.
      if (value > 10'000'000) return Status::kOutOfRange;
    }
    year = sign * value;
  } else {
    int value;
    // A longer year without a sign fails later: "12024-" reads as 1202, and the '4' left over is
    // not the '-' that the caller expects.
    TRY_SCAN(c.digits(1, 4, value));
    year = value;
  }
  return check_range(year >= Instant::kMinYear && year <= Instant::kMaxYear);
}

// "UTC", "Z", "z" or a numeric offset with an optional ':' or white space before the minutes.
Status scan_lenient_offset(Cursor& c, int& offset_secs) {
  if (c.at_end()) return Status::kTooShort;
  char first = c.peek();
  if (first == 'Z' || first == 'z') {
    c.advance();
    offset_secs = 0;
    return Status::kOk;
  }
  if (first == 'U' || first == 'u') {
    c.advance();
    for (char want : {'t', 'c'}) {
      if (c.at_end()) return Status::kTooShort;
      // Setting bit 0x20 lowers an ASCII letter, so 'T' and 't' both match.
      if ((c.peek() | 0x20) != want) return Status::kInvalid;
      c.advance();
    }
    offset_secs = 0;
    return Status::kOk;
  }
  int sign;
  int hours;
  TRY_SCAN(c.sign(sign));
  TRY_SCAN(c.digits(2, 2, hours));
  TRY_SCAN(check_range(hours <= 23));
  // The minutes may follow a colon, white space or nothing: "+05:30", "+05 30" and "+0530" all
  // give 19,800. After a colon no white space is skipped.
  if (!c.at_end() && c.peek() == ':') {
    c.advance();
  } else {
    c.skip_space();
  }
  if (c.at_end()) return Status::kTooShort;
  // Limiting the first digit to 0..5 keeps the minutes within 59, so no range check follows.
  // "+05:75" is therefore invalid here but out of range in scan_strict.
  if (c.peek() < '0' || c.peek() > '5') return Status::kInvalid;
  int minutes;
  TRY_SCAN(c.digits(2, 2, minutes));
  offset_secs = sign * (hours * 3600 + minutes * 60);
  return Status::kOk;
}

// Takes the same steps and range checks as scan_strict, but skips white space around most parts
// and accepts one-digit fields, as in "2024-5-1 9:05:00 UTC".
Status scan_lenient(std::string_view text, Instant& out) {
  Cursor c(text);
  Fields f;
  c.skip_space();
  TRY_SCAN(scan_lenient_year(c, f.year));
  c.skip_space();
  TRY_SCAN(c.expect('-'));
  c.skip_space();
  TRY_SCAN(c.digits(1, 2, f.month));
  TRY_SCAN(check_range(f.month >= 1 && f.month <= 12));
  c.skip_space();
  TRY_SCAN(c.expect('-'));
  c.skip_space();
  TRY_SCAN(c.digits(1, 2, f.day));
  TRY_SCAN(check_date(f));
  if (c.at_end()) return Status::kTooShort;
  // White space is not skipped before this test: a tab after the day is invalid, and a space is
  // itself the separator, so a 'T' after it fails as an hour.
  if (c.peek() != 'T' && c.peek() != 't' && c.peek() != ' ') return Status::kInvalid;
  c.advance();
  c.skip_space();
  TRY_SCAN(c.digits(1, 2, f.hour));
  TRY_SCAN(check_range(f.hour <= 23));
  c.skip_space();
  TRY_SCAN(c.expect(':'));
  c.skip_space();
  TRY_SCAN(c.digits(1, 2, f.minute));
  TRY_SCAN(check_range(f.minute <= 59));
  c.skip_space();
  TRY_SCAN(c.expect(':'));
  c.skip_space();
  TRY_SCAN(c.digits(1, 2, f.second));
  TRY_SCAN(check_range(f.second <= 60));
  if (!c.at_end() && c.peek() == '.') {
    c.advance();
    TRY_SCAN(c.fraction(f.nanos));
  }
  c.skip_space();
  TRY_SCAN(scan_lenient_offset(c, f.offset_secs));
  c.skip_space();
  if (!c.at_end()) return Status::kTooLong;
  return to_instant(f, out);
}

#undef TRY_SCAN

// Writes exactly two digits, so v must lie in 0..99.
char* put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// At least `width` digits of a non-negative value.
char* put_digits(char* p, uint64_t v, int width) {
  // Digits come out lowest first and are copied back in reverse; 20 places hold the largest
  // uint64_t. The do loop makes 0 yield one digit.
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) *p++ = '0';
  while (n > 0) *p++ = tmp[--n];
  return p;
}

void write_time(Instant t, bool zulu, std::string& out) {
  CivilTime c = t.civil();
  int second = c.second;
  int64_t nanos = c.nanos;
  if (nanos >= Span::kNanosPerSecond) {  // a leap second
    second += 1;
    nanos -= Span::kNanosPerSecond;
  }
  // sign, 6 year digits, "-MM-DDTHH:MM:SS", ".nnnnnnnnn", "+00:00"
  char buf[40];
  char* p = buf;
  // The sign is written only outside 0..9999: 12024 becomes "+12024", -44 becomes "-0044" and 44
  // becomes "0044".
  if (c.year < 0 || c.year > 9999) *p++ = c.year < 0 ? '-' : '+';
  p = put_digits(p, static_cast<uint64_t>(c.year < 0 ? -c.year : c.year), 4);
  *p++ = '-';
  p = put2(p, c.month);
  *p++ = '-';
  p = put2(p, c.day);
  *p++ = 'T';
  p = put2(p, c.hour);
  *p++ = ':';
  p = put2(p, c.minute);
  *p++ = ':';
  p = put2(p, second);
  if (nanos != 0) {
    *p++ = '.';
    // Tries the shortest form first, since a multiple of 1,000,000 is also one of 1,000. The width
    // keeps leading zeros: 5,000,000 ns is written ".005" and 123,400,000 ns ".123400".
    if (nanos % 1'000'000 == 0) {
      p = put_digits(p, static_cast<uint64_t>(nanos / 1'000'000), 3);
    } else if (nanos % 1'000 == 0) {
      p = put_digits(p, static_cast<uint64_t>(nanos / 1'000), 6);
    } else {
      p = put_digits(p, static_cast<uint64_t>(nanos), 9);
    }
  }
  if (zulu) {
    *p++ = 'Z';
  } else {
    for (char ch : {'+', '0', '0', ':', '0', '0'}) *p++ = ch;
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

// The sum of the parts listed at the buffer in write_time: 1 + 6 + 15 + 10 + 6.
constexpr size_t kLongestTime = 38;

}  // namespace

Result<Instant, DecodeError> parse_time_lenient(std::string_view text) {
  Instant out;
  if (Status s = scan_lenient(text, out); s != Status::kOk) {
    return Err(DecodeError{std::string(message(s)), DecodeError::Kind::kData});
  }
  return out;
}

Result<Instant, DecodeError> parse_time_rfc3339(std::string_view text) {
  Instant out;
  if (Status s = scan_strict(text, out); s != Status::kOk) {
    return Err(DecodeError{std::string(message(s)), DecodeError::Kind::kData});
  }
  return out;
}

// Drops the reason for a failure, so no message string is built even then.
std::optional<Instant> parse_time_strict(std::string_view text) {
  Instant out;
  if (scan_strict(text, out) != Status::kOk) return std::nullopt;
  return out;
}

void write_time_z(Instant t, std::string& out) { write_time(t, true, out); }

std::string time_z(Instant t) {
  std::string out;
  out.reserve(kLongestTime);
  write_time(t, true, out);
  return out;
}

// Appends to `out` and keeps what it holds; TimeInterval::to_string relies on this to join two
// times.
void write_time_offset(Instant t, std::string& out) { write_time(t, false, out); }

std::string time_offset(Instant t) {
  std::string out;
  out.reserve(kLongestTime);
  write_time(t, false, out);
  return out;
}

}  // namespace qx::models
