// Fuzzes the JSON readers of the data model and the time readers. The first byte picks the
// reader; the rest is its input. Besides not crashing, each checks what it reads writes back
// into a form that reads again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/bucket.h"
#include "models/event.h"
#include "models/json/reader.h"
#include "models/json/writer.h"
#include "models/time_interval.h"
#include "models/time_text.h"
#include "platform/log.h"

namespace {

using namespace qx::models;

// Aborts rather than returning an error, so the fuzzer records a broken round trip as a crash and
// keeps the input. Unlike assert, it still works when NDEBUG is defined.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// Rejected text is a normal result and ends the run quietly; the checks bind only once an event
// has been read.
void fuzz_event(std::string_view text) {
  auto event = Event::deserialize(text);
  if (!event) return;
  auto again = Event::deserialize(event->serialize());
  // Must come before the lines below, which dereference again.
  check(again.has_value(), "a written event reads again");
  check(json_equal(again->data, event->data), "data survive writing");
  check(again->timestamp == event->timestamp, "the timestamp survives writing");
  check(Event::from_value(event->to_value()).has_value(), "the generic value of an event reads");
}

void fuzz_lenient_list(std::string_view text) {
  auto list = TryVec::deserialize(text);
  if (!list) return;
  std::string out;
  list->serialize(out);
  auto strict = deserialize_event_list(out);
  check(strict.has_value(), "the written lenient list reads as a strict list");
  // Equal counts catch an event lost or written twice, which a successful strict read alone would
  // miss.
  check(strict->size() == list->events().size(), "every parsed event is written");
}

void fuzz_generic(std::string_view text) {
  json::Reader reader(text);
  Json value;
  if (!reader.read_value(value) || !reader.finish()) return;
  std::string written = json::to_text(value);
  json::Reader again(written);
  Json back;
  check(again.read_value(back) && again.finish(), "a written value reads again");
  check(json_equal(value, back), "a value survives writing");
  // Compares the text itself, so a second write that differs in form fails even where json_equal
  // accepts both values.
  check(json::to_text(back) == written, "writing is stable");
}

void fuzz_time(std::string_view text) {
  if (auto t = parse_time_lenient(text)) {
    std::string z = time_z(*t);
    auto back = parse_time_lenient(z);
    check(back.has_value() && *back == *t, "a written time reads back (lenient)");
    int64_t year = t->civil().year;
    // The strict round trip is tried only for years 0 to 9999, which fit four digits; year 10000
    // gets just the lenient check above.
    if (year >= 0 && year <= 9999) {
      check(parse_time_strict(time_offset(*t)) == *t, "a written time reads back (strict)");
    }
  }
  if (auto interval = TimeInterval::parse(text)) {
    auto start_year = interval->start.civil().year;
    auto end_year = interval->end.civil().year;
    // Both ends are tested because an interval can start in 9999 and end in 10000.
    if (start_year >= 0 && start_year <= 9999 && end_year >= 0 && end_year <= 9999) {
      check(TimeInterval::parse(interval->to_string()) == interval, "an interval reads back");
    }
  }
}

// Every reader gets the same text, whether or not an earlier one took it. Where the result is cast
// to void, only a crash counts.
void fuzz_records(std::string_view text) {
  if (auto bucket = Bucket::deserialize(text)) {
    check(Bucket::deserialize(bucket->serialize()).has_value(), "a written bucket reads again");
  }
  (void)BucketsExport::deserialize(text);
  (void)Query::deserialize(text);
  (void)deserialize_bucket_map(text);
  if (auto info = Info::deserialize(text)) {
    auto again = Info::deserialize(info->serialize());
    check(again.has_value() && again->serialize() == info->serialize(), "an info reads back");
  }
}

}  // namespace

// The lenient list prints a line for malformed text and the interval reader logs a warning;
// keep both off the fuzzer's output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qx::log::set_level(qx::log::Level::kOff);
  // Only stdout is redirected, so messages from check still reach stderr. A failed redirect does
  // not stop the run.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without this, there would be no byte to pick a reader and size - 1 would wrap around.
  if (size == 0) return 0;
  // The view borrows the fuzzer's buffer and has no terminating zero, so readers must go by its
  // length.
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A first byte of 7 gives 2 and runs fuzz_generic; remainder 4 falls to the default.
  switch (data[0] % 5) {
    case 0:
      fuzz_event(text);
      break;
    case 1:
      fuzz_lenient_list(text);
      break;
    case 2:
      fuzz_generic(text);
      break;
    case 3:
      fuzz_time(text);
      break;
    default:
      fuzz_records(text);
      break;
  }
  return 0;
}
