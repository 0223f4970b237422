// The event reads in their JSON form against the general path (rows read into events, written
// by the event writer): the same bytes for every stored row, whatever its data text and column
// types, in every read mode, cut to a range or whole, by range and by id, directly and through
// the worker. Rows are written with SQL, as a legacy import or another program would leave them.
#include "datastore/internal/event_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "datastore/datastore.h"
#include "datastore/internal/canonical_json.h"
#include "datastore/internal/events.h"
#include "models/event.h"
#include "tests/datastore/db_files.h"
#include "tests/support/temp_dir.h"

namespace qx::datastore {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kT0 = int64_t{1'700'000'000} * kSecond;

using Column = std::variant<int64_t, double, std::string>;

struct Row {
  Column start;
  Column end;
  Column data;
  bool blob = false;  // the data column's text bound as a blob
};

Row text_row(int64_t start, int64_t end, std::string data) { return {start, end, std::move(data)}; }

std::string written(const std::vector<models::Event>& events) {
  std::string out;
  models::serialize_event_list(events, out);
  return out;
}
std::string written(const models::Event& event) { return event.serialize(); }

// The general path's result and the JSON form's: the same bytes, or the same error.
template <class T>
void expect_same(const StoreResult<T>& general, const StoreResult<std::string>& json) {
  ASSERT_EQ(json.has_value(), general.has_value());
  if (general) {
    EXPECT_EQ(*json, written(*general));
  } else {
    EXPECT_EQ(json.error().debug(), general.error().debug());
  }
}

class JsonReads : public ::testing::Test {
 protected:
  JsonReads() { store_.add_bucket(testing::make_bucket("b")); }

  void insert(const Row& row) {
    auto s = store_.connection().prepare(
        row.blob
            ? "INSERT INTO events(bucketrow, starttime, endtime, data) "
              "VALUES (?1, ?2, ?3, CAST(?4 AS BLOB))"
            : "INSERT INTO events(bucketrow, starttime, endtime, data) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->bind(1, *store_.instance().buckets.at("b").bid));
    int at = 2;
    for (const Column* c : {&row.start, &row.end, &row.data}) {
      Result<void, sqlite::SqliteError> bound = std::visit(
          [&](const auto& v) -> Result<void, sqlite::SqliteError> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) {
              return s->bind(at, std::string_view(v));
            } else {
              return s->bind(at, v);
            }
          },
          *c);
      ASSERT_TRUE(bound.has_value());
      ++at;
    }
    ASSERT_TRUE(s->execute().has_value());
    ids_.push_back(store_.connection().last_insert_rowid());
  }
  // The bucket list again, so that the bounds take in the rows written with SQL.
  void loaded() { store_.reload(); }

  // Both paths over one ranged read: the same bytes, or the same error.
  void expect_same_list(std::optional<int64_t> start, std::optional<int64_t> end,
                        std::optional<uint64_t> limit, EventReadMode mode,
                        const std::string& bucket = "b") {
    SCOPED_TRACE(::testing::Message()
                 << "start " << start.value_or(-1) << " end " << end.value_or(-1) << " limit "
                 << limit.value_or(99999) << " mode " << static_cast<int>(mode));
    auto at = [](std::optional<int64_t> ns) -> std::optional<models::Instant> {
      if (!ns) return std::nullopt;
      return testing::at_nanos(*ns);
    };
    auto general =
        get_events(store_.instance(), store_.connection(), bucket, at(start), at(end), limit, mode);
    auto json = get_events_json(store_.instance(), store_.connection(), bucket, at(start), at(end),
                                limit, mode);
    expect_same(general, json);
  }
  // Both paths over every row by its id (and one id that is not there).
  void expect_same_by_id() {
    std::vector<int64_t> ids = ids_;
    ids.push_back(ids_.empty() ? 1 : ids_.back() + 1000);
    for (int64_t id : ids) {
      SCOPED_TRACE(id);
      auto general = get_event(store_.instance(), store_.connection(), "b", id);
      expect_same(general, get_event_json(store_.instance(), store_.connection(), "b", id));
    }
  }
  void expect_same_everywhere(int64_t lo, int64_t hi) {
    for (EventReadMode mode : {EventReadMode::kClipped, EventReadMode::kUnclipped,
                               EventReadMode::kStrict, EventReadMode::kClippedNoShortList}) {
      expect_same_list(std::nullopt, std::nullopt, std::nullopt, mode);
      expect_same_list(lo, hi, std::nullopt, mode);
      expect_same_list(lo, std::nullopt, 3, mode);
      expect_same_list(std::nullopt, hi, 0, mode);
    }
    expect_same_by_id();
  }

  qx::testing::TempDir dir_;
  testing::DirectStore store_{dir_ / "json.db"};
  std::vector<int64_t> ids_;
};

std::string nested(int levels) {
  return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// Data texts in the written form and out of it, valid and not: every one is answered as the
// general path answers it (read and written again, or left out as unreadable).
const std::vector<std::string>& tricky_texts() {
  static const std::vector<std::string> texts = {
      R"({})",
      R"({"app":"firefox","title":"Page \"1\", with a\\b"})",
      R"({"a":[1,-2,2.5,true,false,null,{"z":{}}],"b":[]})",
      R"({"m":-9223372036854775808,"n":18446744073709551615})",
      R"({"n":18446744073709551616,"o":-9223372036854775809})",
      R"({"d":1e16,"e":1.25e17,"f":1e-7,"g":0.001,"h":2.0,"i":0.0,"j":-0.0})",
      R"({"d":1E16,"e":1e+16,"f":10000000000000000,"g":1.0e16,"h":0.1e1,"i":1.50})",
      R"({"a":5e-324,"b":1.7976931348623157e308,"c":123456789012345680.0})",
      R"({"a":1e309})",
      R"({"a":-0,"b":-0.0,"c":0,"d":-1})",
      "{\"c\":\"\\u0001\\b\\t\\n\\f\\r\\u001f\",\"u\":\"\xc3\xbcn\xc3\xaf \xf0\x9f\x98\x80\","
      "\"x\":\"/\x7f\"}",
      R"({"a":"\u0041\/\u00e9\u001F\u007f","b":"\ud83d\ude00"})",
      R"({"a":"\ud800"})",
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2})",
      R"({"a":{"y":1,"x":2},"b":[{"d":1,"c":2}]})",
      R"({ "a" : 1 , "b" : [ 1 , 2 ] })",
      "{\"a\":1}\n",
      R"({"":0,"\u00e9":1,"z":2})",
      "{\"\xc3\xa9\":1,\"z\":2}",
      "{\"z\":2,\"\xc3\xa9\":1}",
      "{\"a\":\"\xe2\x80\xa8\"}",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\xed\xa0\x80\"}",
      "{\"a\":\"\xc0\xaf\"}",
      "{\"a\":\"tab\there\"}",
      R"({"a":tru})",
      R"({"a":01})",
      R"({"a":1,})",
      R"([])",
      R"([{"a":1}])",
      R"("text")",
      R"(1)",
      R"()",
      R"({)",
      nested(64),
      nested(65),
      nested(128),
      nested(129),
  };
  return texts;
}

TEST_F(JsonReads, TrickyDataTextsGiveTheGeneralPathsBytes) {
  int64_t i = 0;
  for (const std::string& text : tricky_texts()) {
    int64_t start = kT0 + i * 7 * kSecond;
    insert(text_row(start, start + 5 * kSecond + 250'000'000, text));
    ++i;
  }
  loaded();
  // Both paths take part.
  int written = 0;
  for (const std::string& text : tricky_texts()) written += is_written_object(text) ? 1 : 0;
  EXPECT_GT(written, 5);
  EXPECT_LT(written, static_cast<int>(tricky_texts().size()) - 10);
  expect_same_everywhere(kT0 + 30 * kSecond + 1, kT0 + 100 * kSecond);
}

// Times and durations whose texts take every form: fractions of 0, 3, 6 and 9 digits, instants
// before 1970 and at both ends of the storable range, durations in exponent form, negative and
// beyond the 64-bit nanosecond range.
TEST_F(JsonReads, TimesAndDurationsOfEveryForm) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::string data = R"({"k":"v"})";
  const std::vector<std::pair<int64_t, int64_t>> spans = {
      {kT0, kT0},
      {kT0, kT0 + 1},
      {kT0 + 1, kT0 + 8},
      {kT0 + 123'000, kT0 + 124'000},
      {kT0 + 120'000'000, kT0 + 220'000'000},
      {kT0, kT0 + 100'000},
      {kT0, kT0 + 10'000},
      {kT0, kT0 + 123'456'789'012'345},
      {kT0, kT0 - 1'500'000'000},
      {-1, 0},
      {-kSecond - 1, 5},
      {-int64_t{200} * 365 * 86400 * kSecond, -int64_t{199} * 365 * 86400 * kSecond},
      {kMin, kMin + 1},
      {kMin, kMax},
      {kMax - 1, kMax},
      {kMax, kMin},
      {kT0 + 999'999'999, kT0 + 1'000'000'001},
  };
  for (const auto& [start, end] : spans) insert(text_row(start, end, data));
  loaded();
  expect_same_everywhere(kT0 + 50, kT0 + 150'000'000);
  expect_same_list(kMin, kMax, std::nullopt, EventReadMode::kClipped);
  expect_same_list(-kSecond / 2, kSecond, std::nullopt, EventReadMode::kClipped);
}

// Columns of other types than the store writes: the general path refuses them (skipped from
// lists, an error by id), and so does the JSON form.
TEST_F(JsonReads, ColumnsOfOtherTypes) {
  const std::string data = R"({"a":1})";
  insert(text_row(kT0, kT0 + kSecond, data));
  // The columns' affinities turn the number data into texts and the numeric text start into
  // an integer; the blob, the other text and the real stay what they are.
  insert({kT0 + 4 * kSecond, kT0 + 5 * kSecond, int64_t{7}});
  insert({kT0 + 6 * kSecond, kT0 + 7 * kSecond, 1.5});
  insert({kT0 + 8 * kSecond, kT0 + 9 * kSecond, data, /*blob=*/true});
  insert({std::string("1700000010000000000"), kT0 + 11 * kSecond, data});
  insert({std::string("soon"), kT0 + 11 * kSecond, data});
  insert({kT0 + 12 * kSecond, 1.5, data});
  insert({-kSecond, 1.5, data});
  insert(text_row(kT0 + 14 * kSecond, kT0 + 15 * kSecond, data));
  loaded();
  expect_same_everywhere(kT0 + kSecond / 2, kT0 + 14 * kSecond);
}

TEST_F(JsonReads, EmptyAndMissingBucketsAndRanges) {
  store_.add_bucket(testing::make_bucket("empty"));
  insert(text_row(kT0, kT0 + kSecond, R"({"a":1})"));
  loaded();
  for (const std::string bucket : {"empty", "missing", "b"}) {
    SCOPED_TRACE(bucket);
    expect_same_list(std::nullopt, std::nullopt, std::nullopt, EventReadMode::kClipped, bucket);
    expect_same_list(kT0 + kSecond, kT0, std::nullopt, EventReadMode::kClipped, bucket);
    expect_same_list(kT0 + kSecond, kT0 + kSecond, std::nullopt, EventReadMode::kClipped, bucket);
  }
  EXPECT_EQ(*get_events_json(store_.instance(), store_.connection(), "empty", std::nullopt,
                             std::nullopt, std::nullopt, EventReadMode::kClipped),
            "[]");
}

// A random value of the data: strings with escapes, control and non-ASCII characters, numbers
// of every kind, nesting.
class RandomText {
 public:
  explicit RandomText(uint64_t seed) : rng_(seed) {}

  // An object as the writer prints it, then (often) changed the way another program's or an
  // older version's text may differ: white space, key order, a repeated key, another number
  // form, an escape, an invalid byte, a cut.
  std::string next() {
    std::string text = object(0);
    switch (pick(12)) {
      case 0:
        text.insert(pick(text.size() + 1), " ");
        break;
      case 1:
        replace_first(text, ",\"", ", \"");
        break;
      case 2:
        replace_first(text, "{\"", "{\"zz\":1,\"");
        break;
      case 3:
        replace_first(text, "\":", "\":-0,\"zy\":");
        break;
      case 4:
        replace_first(text, ".", "0.");
        break;
      case 5:
        replace_first(text, "e", "E");
        break;
      case 6:
        replace_first(text, "a", "\\u0061");
        break;
      case 7:
        replace_first(text, "a", "\xff");
        break;
      case 8:
        if (!text.empty()) text.resize(pick(text.size()));
        break;
      default:
        break;  // as written
    }
    return text;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  static void replace_first(std::string& s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
  }

  std::string key() {
    static const std::vector<std::string> keys = {"a",        "app", "b",    "title", "url", "",
                                                  "\xc3\xa9", "Z",   "a\"b", "k\\",   "x y"};
    return keys[pick(keys.size())];
  }
  std::string string_value() {
    static const std::vector<std::string> pieces = {
        "plain",        "\"",   "\\", "\n",       "\x01",
        "\x1f",         "\x7f", "/",  "\xc3\xa9", "\xf0\x9f\x98\x80",
        "\xe2\x80\xa8", " ",    "a"};
    std::string s;
    size_t n = pick(6);
    for (size_t i = 0; i < n; ++i) s += pieces[pick(pieces.size())];
    return s;
  }
  models::Json number() {
    switch (pick(6)) {
      case 0:
        return models::Json(static_cast<int64_t>(rng_()) >> pick(64));
      case 1:
        return models::Json(static_cast<uint64_t>(rng_()));
      case 2:
        return models::Json(std::uniform_real_distribution<double>(-1e6, 1e6)(rng_));
      case 3:
        return models::Json(std::ldexp(1.0, static_cast<int>(pick(200)) - 100));
      case 4:
        return models::Json(static_cast<double>(pick(1000)) * 1e15);
      default:
        return models::Json(static_cast<double>(pick(100)) / 8);
    }
  }
  models::Json value(int depth) {
    switch (pick(depth > 3 ? 5 : 7)) {
      case 0:
        return models::Json(string_value());
      case 1:
        return number();
      case 2:
        return models::Json(pick(2) == 0);
      case 3:
        return models::Json(nullptr);
      case 4:
        return models::Json(string_value() + "x");
      case 5: {
        models::Json a = models::Json::array();
        size_t n = pick(4);
        for (size_t i = 0; i < n; ++i) a.push_back(value(depth + 1));
        return a;
      }
      default:
        return object_value(depth + 1);
    }
  }
  models::Json object_value(int depth) {
    models::Json o = models::Json::object();
    size_t n = pick(5);
    for (size_t i = 0; i < n; ++i) o[key()] = value(depth);
    return o;
  }
  std::string object(int depth) { return models::json::to_text(object_value(depth)); }

  std::mt19937_64 rng_;
};

// Many random rows over random ranges: the two paths never differ.
TEST_F(JsonReads, RandomRowsAndRangesGiveTheGeneralPathsBytes) {
  std::mt19937_64 rng(20250101);
  RandomText texts(7);
  int written = 0;
  const int kRows = 600;
  for (int i = 0; i < kRows; ++i) {
    std::string text = texts.next();
    written += is_written_object(text) ? 1 : 0;
    int64_t start = kT0 + static_cast<int64_t>(rng() % (3600 * kSecond));
    int64_t length = static_cast<int64_t>(rng() % (120 * kSecond)) - kSecond;
    if (rng() % 10 == 0) length = static_cast<int64_t>(rng() % 2000);  // nanoseconds
    insert(text_row(start, start + length, text));
  }
  loaded();
  EXPECT_GT(written, kRows / 3);
  EXPECT_LT(written, kRows * 9 / 10);
  for (int read = 0; read < 60; ++read) {
    int64_t lo = kT0 + static_cast<int64_t>(rng() % (3600 * kSecond));
    int64_t hi = lo + static_cast<int64_t>(rng() % (900 * kSecond));
    std::optional<uint64_t> limit;
    if (rng() % 3 == 0) limit = rng() % 50;
    EventReadMode mode = rng() % 2 == 0 ? EventReadMode::kClipped : EventReadMode::kUnclipped;
    expect_same_list(lo, hi, limit, mode);
  }
  expect_same_list(std::nullopt, std::nullopt, std::nullopt, EventReadMode::kClipped);
  expect_same_by_id();
}

// The worker serves both requests as the functions above answer them: through the handle the
// JSON forms equal the written events, errors included.
TEST(JsonReadRequests, TheWorkerAnswersWithTheWrittenEvents) {
  qx::testing::TempDir dir;
  Datastore store = Datastore::open((dir / "w.db").string(), {});
  ASSERT_TRUE(store.call(request::CreateBucket{testing::make_bucket("b")}).has_value());
  std::vector<models::Event> events;
  for (int i = 0; i < 5; ++i) {
    events.push_back(
        testing::make_event(1'700'000'000 + 10 * i, 4'500, {{"i", i}, {"s", "\xc3\xa9\n"}}));
  }
  ASSERT_TRUE(store.call(request::InsertEvents{"b", events}).has_value());
  auto from = testing::at_secs(1'700'000'012);
  auto to = testing::at_secs(1'700'000'031);
  struct Case {
    std::string bucket;
    std::optional<models::Instant> start, end;
    std::optional<uint64_t> limit;
    bool raw;
  };
  for (const Case& c :
       std::vector<Case>{{"b", std::nullopt, std::nullopt, std::nullopt, false},
                         {"b", from, to, std::nullopt, false},
                         {"b", from, to, std::nullopt, true},
                         {"b", from, std::nullopt, 2, false},
                         {"none", std::nullopt, std::nullopt, std::nullopt, false}}) {
    auto general = store.call(request::GetEvents{c.bucket, c.start, c.end, c.limit, c.raw});
    expect_same(general,
                store.call(request::GetEventsJson{c.bucket, c.start, c.end, c.limit, c.raw}));
  }
  for (int64_t id : {1, 5, 6}) {
    expect_same(store.call(request::GetEvent{"b", id}), store.call(request::GetEventJson{"b", id}));
  }
  EXPECT_EQ(store.call(request::GetEventJson{"b", 6}).error().debug(), "NoSuchEvent(\"b\", 6)");
  store.close();
}

}  // namespace
}  // namespace qx::datastore
