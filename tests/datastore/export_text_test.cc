/*
 * Checks that the direct character writers for times and durations produce the same bytes as the
 * general writers. One shared set of nanosecond samples feeds two comparison tests, and a table of
 * chosen values pins down where the direct JSON duration path begins and ends. A direct duration
 * writer may decline by returning false, and the tests also check when it may do so. The random
 * generators have fixed seeds, so a failing value comes back on the next run.
 */
#include "datastore/internal/export_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "datastore/internal/csv_writer.h"
#include "models/event.h"
#include "models/json/number_text.h"
#include "models/span.h"
#include "models/time_text.h"

namespace qx::datastore {
namespace {

constexpr int64_t kSec = 1'000'000'000;

// Stored nanosecond values at the edges of every text form, then random ones of every scale.
std::vector<int64_t> sample_nanos() {
  std::vector<int64_t> v = {INT64_MIN,
                            INT64_MIN + 1,
                            -86'400 * kSec - 1,
                            -86'400 * kSec,
                            -kSec - 1,
                            -kSec,
                            -1,
                            0,
                            1,
                            999,
                            1'000,
                            9'999,
                            10'000,
                            999'999,
                            1'000'000,
                            kSec - 1,
                            kSec,
                            86'400 * kSec - 1,
                            951'782'400 * kSec,  // 2000-02-29
                            1'700'000'000 * kSec + 123'456'789,
                            999'999'999'999'999,
                            1'000'000'000'000'000,
                            INT64_MAX - 1,
                            INT64_MAX};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20'000; ++i) {
    auto r = static_cast<int64_t>(rng());
    int shift = static_cast<int>(rng() % 64);
    // The right shift keeps the sign and spreads the samples over all magnitudes: a shift of 40
    // leaves at most 23 bits plus sign, a shift of 63 leaves 0 or -1.
    int64_t x = shift == 0 ? r : r >> shift;
    // Round some to whole milli- and microseconds, as most stored times are.
    if (i % 3 == 1) x -= x % 1'000'000;
    // The remainder has the sign of x, so this rounds toward zero and cannot overflow near
    // INT64_MIN: -1'234'567 becomes -1'234'000.
    if (i % 3 == 2) x -= x % 1'000;
    v.push_back(x);
  }
  return v;
}

TEST(ExportTextTest, TimeTextMatchesTheTimeWriters) {
  // One writer serves all samples, so a date part kept from the previous value has to be replaced
  // when the day changes. A new writer for each value would not test that.
  ExportTimeText text;
  char buf[kExportTextSize];
  std::vector<int64_t> nanos = sample_nanos();
  // Neighbours share a day (the kept date part) or just cross one.
  for (int64_t base : {int64_t{0}, int64_t{1'700'006'399} * kSec}) {
    // The second base is the last second of a UTC day: steps 0 and 0.5 s fall before midnight, the
    // other four after it.
    for (int64_t step = 0; step < 3 * kSec; step += kSec / 2) nanos.push_back(base + step);
  }
  for (int64_t ns : nanos) {
    models::Instant t = models::Instant::from_unix_nanos(ns);
    EXPECT_EQ(std::string(buf, text.write(ns, true, buf)), models::time_z(t)) << ns;
    EXPECT_EQ(std::string(buf, text.write(ns, false, buf)), models::time_offset(t)) << ns;
  }
}

TEST(ExportTextTest, DurationsMatchTheNumberWriters) {
  std::vector<int64_t> nanos = sample_nanos();
  std::mt19937_64 rng(11);
  size_t fast_json = 0;
  for (size_t i = 0; i < nanos.size(); ++i) {
    int64_t start = nanos[i];
    // Pairs far apart (overflowing ones included), and short ones as events have (wrapping at
    // the ends of the range).
    auto near = [start](uint64_t offset) {
      // Added as unsigned because signed overflow is undefined. An offset of 0 - k wraps round to
      // mean k nanoseconds earlier.
      return static_cast<int64_t>(static_cast<uint64_t>(start) + offset);
    };
    // 7919 has no factor in common with the 20'024 samples, so each sample is the far end exactly
    // once.
    for (int64_t end : {nanos[(i * 7919) % nanos.size()], near(rng() % (3'600 * kSec)),
                        near(uint64_t{0} - rng() % 100'000)}) {
      models::Span span = models::Span::from_nanos(end) - models::Span::from_nanos(start);
      char buf[kExportTextSize];
      size_t n = 0;
      if (json_duration_chars(start, end, buf, n)) {
        ++fast_json;
        EXPECT_EQ(std::string(buf, n), models::json::json_number(models::duration::seconds(span)))
            << start << " " << end;
      }
      std::string csv;
      write_csv_duration(span, csv);
      if (csv_duration_chars(start, end, buf, n)) {
        EXPECT_EQ(std::string(buf, n), csv) << start << " " << end;
      } else {
        int64_t d;
        // Declining is right only if end - start does not fit in int64_t; the value of d is not
        // used.
        EXPECT_TRUE(__builtin_sub_overflow(end, start, &d)) << start << " " << end;
      }
    }
  }
  // Without this the JSON comparison would pass even if the direct path declined every pair. About
  // 60'000 pairs are tried.
  EXPECT_GT(fast_json, nanos.size());  // the common case does take the direct path
}

TEST(ExportTextTest, DurationEdgesOfTheDirectPath) {
  struct Case {
    int64_t nanos;
    const char* json;  // nullptr: left to the general path
  };
  // Zero is written directly, other magnitudes only from 10'000 ns up to fifteen digits. Trailing
  // zeros go, but one decimal stays: 4'251'000'000 gives 4.251 and 5 s gives 5.0.
  const std::vector<Case> cases = {
      {0, "0.0"},
      {1, nullptr},  // 1e-9
      {9'999, nullptr},
      {10'000, "0.00001"},
      {-10'000, "-0.00001"},
      {4'251'000'000, "4.251"},
      {5 * kSec, "5.0"},
      {-1'500'000'000, "-1.5"},
      {123'456'789'012'345, "123456.789012345"},
      {999'999'999'999'999, "999999.999999999"},
      {1'000'000'000'000'000, nullptr},  // sixteen digits
  };
  for (const Case& c : cases) {
    char buf[kExportTextSize];
    size_t n = 0;
    bool direct = json_duration_chars(0, c.nanos, buf, n);
    EXPECT_EQ(direct, c.json != nullptr) << c.nanos;
    if (direct) {
      EXPECT_EQ(std::string(buf, n), c.json);
    }
  }
  char buf[kExportTextSize];
  size_t n = 0;
  EXPECT_FALSE(json_duration_chars(INT64_MIN, INT64_MAX, buf, n));
  EXPECT_FALSE(csv_duration_chars(INT64_MIN, INT64_MAX, buf, n));
  // This difference still fits, though its magnitude has no positive int64_t, so the CSV writer
  // must take it.
  ASSERT_TRUE(csv_duration_chars(0, INT64_MIN, buf, n));
  EXPECT_EQ(std::string(buf, n), "-9223372036.854775808");
}

}  // namespace
}  // namespace qx::datastore
