/*
 * Converts an instant to date-and-time text in UTC and back. The parser takes more than the
 * formatter writes: a 'T' separator, a 'Z', other offsets, or no offset at all, which counts as
 * UTC. It eats the text from the front piece by piece and gives nullopt at the first mismatch.
 * Both directions represent a leap second as second 59 with a nanosecond part of 1e9 or more.
 */
#include "datastore/internal/created_text.h"

#include <fmt/format.h>

#include <cstdint>

namespace qx::datastore {

namespace {

// Takes exactly `n` digits. On failure neither `s` nor `out` has changed.
bool read_digits(std::string_view& s, size_t n, int64_t& out) {
  if (s.size() < n) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

bool expect(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

std::string created_text(models::Instant t) {
  models::CivilTime c = t.civil();
  // A year outside 0 to 9999 carries an explicit sign: 12345 is written as +12345.
  std::string out =
      c.year >= 0 && c.year <= 9999 ? fmt::format("{:04}", c.year) : fmt::format("{:+}", c.year);
  int second = c.second;
  int64_t nanos = c.nanos;
  if (nanos >= 1'000'000'000) {  // a leap second
    second = 60;
    nanos -= 1'000'000'000;
  }
  out += fmt::format("-{:02}-{:02} {:02}:{:02}:{:02}", c.month, c.day, c.hour, c.minute, second);
  if (nanos != 0) {
    // Picks the shortest of 3, 6 or 9 digits that loses nothing: 500'000'000 gives .500, 250'000
    // gives .000250 and 1'500 gives .000001500.
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::optional<models::Instant> parse_created_text(std::string_view s) {
  models::CivilTime c;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  size_t year_len = 0;
  while (year_len < s.size() && s[year_len] >= '0' && s[year_len] <= '9') ++year_len;
  if (year_len < 4 || year_len > 6) return std::nullopt;
  int64_t v = 0;
  if (!read_digits(s, year_len, v)) return std::nullopt;
  c.year = negative ? -v : v;
  if (!expect(s, '-') || !read_digits(s, 2, v)) return std::nullopt;
  c.month = static_cast<int>(v);
  if (!expect(s, '-') || !read_digits(s, 2, v)) return std::nullopt;
  c.day = static_cast<int>(v);
  if (s.empty() || (s.front() != ' ' && s.front() != 'T' && s.front() != 't')) return std::nullopt;
  s.remove_prefix(1);
  if (!read_digits(s, 2, v)) return std::nullopt;
  c.hour = static_cast<int>(v);
  if (!expect(s, ':') || !read_digits(s, 2, v)) return std::nullopt;
  c.minute = static_cast<int>(v);
  if (!expect(s, ':') || !read_digits(s, 2, v)) return std::nullopt;
  int second = static_cast<int>(v);
  int64_t nanos = 0;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is truncated, not
      // rounded. Shorter ones are scaled up below: ".5" gives 5, then eight zeros make it
      // 500'000'000.
      if (n < 9) nanos = nanos * 10 + (s[n] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    for (size_t i = n; i < 9; ++i) nanos *= 10;
    s.remove_prefix(n);
  }
  int64_t offset_secs = 0;
  if (!s.empty()) {
    if (s == "Z" || s == "z") {
      s = {};
    } else {
      if (s.front() != '+' && s.front() != '-') return std::nullopt;
      bool west = s.front() == '-';
      s.remove_prefix(1);
      int64_t oh = 0, om = 0;
      if (!read_digits(s, 2, oh) || !expect(s, ':') || !read_digits(s, 2, om)) return std::nullopt;
      if (!s.empty() || oh > 23 || om > 59) return std::nullopt;
      offset_secs = (oh * 3600 + om * 60) * (west ? -1 : 1);
    }
  }
  if (second == 60) {  // a leap second: held as second 59 with a nanosecond part past 1e9
    second = 59;
    nanos += 1'000'000'000;
  }
  c.second = second;
  c.nanos = nanos;
  // Month, day and hour have only been read as two digits so far; a nullopt from this conversion
  // is passed on.
  std::optional<models::Instant> local = models::Instant::from_civil(c);
  if (!local) return std::nullopt;
  // Local time minus the offset is UTC: 12:00 at +02:00 has an offset of 7200 seconds and becomes
  // 10:00.
  return local->checked_sub(models::Span::from_seconds(offset_secs));
}

}  // namespace qx::datastore
