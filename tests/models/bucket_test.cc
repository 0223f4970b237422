/*
 * Pins the JSON forms of a bucket, a bundle of buckets, the server info and the bucket map: what
 * reads, what is written back, and the error text with its line and column. Table cases go through
 * a read-then-write helper, so one string shows both the values taken and the defaults filled in.
 * A bucket built by hand feeds the writing, round trip and debug tests. The bundle tests read the
 * same text twice, once keeping the events and once handing them to a sink, then read each
 * handed-over element again by its offset and compare the two results.
 */
#include "models/bucket.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/time_text.h"

namespace qx::models {
namespace {

// Turns a read into one comparable string. A bucket that reads is serialized again, which shows
// defaults and normalised values; a failure becomes its message after "error: ", which cannot be
// mistaken for output because that starts with a brace.
std::string read_bucket(std::string_view text) {
  auto bucket = Bucket::deserialize(text);
  return bucket ? bucket->serialize() : "error: " + bucket.error().message;
}

// For read_bucket, expected carries the "error: " prefix on failures; the bundle error table
// compares the bare message instead.
struct BucketCase {
  std::string input;
  std::string expected;
};

// What a bucket with just type, client and hostname becomes: id falls back to the empty string and
// data to an empty object, while the optional fields are written as null, not left out.
constexpr char kMinimalOut[] =
    R"({"id":"","type":"t","client":"c","hostname":"h","created":null,"data":{},)"
    R"("metadata":{"start":null,"end":null},"events":null,"last_updated":null})";

// The map form skips unknown members, and metadata, _type and bid count as unknown. The array form
// takes eight values in the order id, type, client, hostname, created, data, events, last_updated;
// metadata has no place in it. Since id and data have defaults, the length in an error is the
// index of the first missing value that has none: [] reports 1 (type), and five values report 6,
// because data at index 5 is defaulted and events at index 6 is not.
TEST(BucketJson, Reading) {
  // A missing field is reported at the closing brace and a duplicate right after the repeated key,
  // before its value: in {"type":"t","type":"u"} the second key ends at column 18. An events
  // element that is no event, such as the 5 after the first event, does not fail the read, but it
  // is absent from the output.
  const BucketCase cases[] = {
      {R"({"type":"t","client":"c","hostname":"h"})", kMinimalOut},
      {R"({"type":"t","client":"c","hostname":"h","metadata":{"start":"2024-05-01T00:00:00Z"},)"
       R"("_type":"x","bid":5,"other":[1,{}]})",
       kMinimalOut},
      {R"({"id":"b1","type":"t","client":"c","hostname":"h","created":"2024-05-01 02:00:00+02:00",)"
       R"("data":{"z":1,"a":"s"},"events":null,"last_updated":"2024-05-02T00:00:00.5Z"})",
       R"({"id":"b1","type":"t","client":"c","hostname":"h","created":"2024-05-01T00:00:00Z",)"
       R"("data":{"a":"s","z":1},"metadata":{"start":null,"end":null},"events":null,)"
       R"("last_updated":"2024-05-02T00:00:00.500Z"})"},
      {R"({"type":"t","client":"c","hostname":"h","events":[{"timestamp":"2024-05-01T00:00:00Z",)"
       R"("data":{}},5]})",
       R"({"id":"","type":"t","client":"c","hostname":"h","created":null,"data":{},)"
       R"("metadata":{"start":null,"end":null},"events":[{"id":null,)"
       R"("timestamp":"2024-05-01T00:00:00Z","duration":0.0,"data":{}}],"last_updated":null})"},
      {R"(["b","t","c","h",null,{"k":true},[],null])",
       R"({"id":"b","type":"t","client":"c","hostname":"h","created":null,"data":{"k":true},)"
       R"("metadata":{"start":null,"end":null},"events":[],"last_updated":null})"},
      // Errors
      {R"({"type":"t","hostname":"h"})", "error: missing field `client` at line 1 column 27"},
      {R"({"hostname":"h"})", "error: missing field `type` at line 1 column 16"},
      {R"({"type":"t","client":"c"})", "error: missing field `hostname` at line 1 column 25"},
      {R"({"type":"t","type":"u"})", "error: duplicate field `type` at line 1 column 18"},
      {R"({"id":5,"type":"t","client":"c","hostname":"h"})",
       "error: invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"created":5})",
       "error: invalid type: integer `5`, expected an RFC 3339 formatted date and time string at "
       "line 1 column 12"},
      {R"({"created":"2024-02-30T00:00:00Z"})", "error: input is out of range at line 1 column 33"},
      {R"({"events":{}})", "error: invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"data":[]})", "error: invalid type: sequence, expected a map at line 1 column 8"},
      {R"({"events":[1 2]})", "error: expected `,` or `]` at line 1 column 14"},
      {"[]", "error: invalid length 1, expected struct Bucket with 8 elements at line 1 column 2"},
      {R"(["b","t","c","h",null])",
       "error: invalid length 6, expected struct Bucket with 8 elements at line 1 column 22"},
      {R"(["b","t","c","h",null,{},null])",
       "error: invalid length 7, expected struct Bucket with 8 elements at line 1 column 30"},
      {R"(["b","t","c","h"])",
       "error: invalid length 4, expected struct Bucket with 8 elements at line 1 column 17"},
      {R"(["b","t","c","h",null,{},null,null,1])",
       "error: trailing characters at line 1 column 36"},
      {"true", "error: invalid type: boolean `true`, expected struct Bucket at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Reading is also expected to print nothing. googletest allows one stdout capture at a time,
    // so nothing between this line and the matching get may leave the loop body; that is why the
    // check between them is an EXPECT and not an ASSERT.
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_bucket(c.input), c.expected);
    std::string printed = testing::internal::GetCapturedStdout();
    // The malformed events list is exempt: whatever reading it prints is neither required nor
    // compared.
    if (c.input.find("[1 2]") == std::string::npos) {
      EXPECT_EQ(printed, "");
    }
  }
}

// Sets the fields that JSON treats specially: bid, which is not written; metadata, which is
// written but not read back; an id with a quote that needs escaping; and an events list with one
// event and one plain value. last_updated stays unset to show the null.
Bucket sample() {
  Bucket b;
  b.bid = 9;
  b.id = "b\"1";
  b._type = "t";
  b.client = "c";
  b.hostname = "h";
  b.created = parse_time_strict("2024-05-01T00:00:00Z");
  b.data = Json::parse(R"({"k":"v"})");
  b.metadata.start = parse_time_strict("2024-05-01T01:00:00Z");
  b.metadata.end = parse_time_strict("2024-05-01T02:00:00Z");
  // The list is optional, so it has to be created before the pushes below reach into it. An empty
  // list and no list are different states, written as [] and null.
  b.events = TryVec{};
  Event e{1, *parse_time_strict("2024-05-01T01:00:00Z"), Span::from_seconds(3600), Json::object()};
  b.events->inner.push_back(ParseOutcome{ParseOutcome::Parsed{e}});
  // A value that is no event is held in the list, yet the expected texts in the writing test
  // contain just the event with id 1.
  b.events->inner.push_back(ParseOutcome{ParseOutcome::Unparsed{Json(5)}});
  return b;
}

// Both outputs leave out bid and the unparsed value. They differ in member order, so neither
// expected string can stand in for the other.
TEST(BucketJson, Writing) {
  EXPECT_EQ(
      sample().serialize(),
      R"({"id":"b\"1","type":"t","client":"c","hostname":"h","created":"2024-05-01T00:00:00Z",)"
      R"("data":{"k":"v"},"metadata":{"start":"2024-05-01T01:00:00Z","end":)"
      R"("2024-05-01T02:00:00Z"},"events":[{"id":1,"timestamp":"2024-05-01T01:00:00Z",)"
      R"("duration":3600.0,"data":{}}],"last_updated":null})");
  // The value form orders its members by key at each level, so client comes first and type last;
  // the text writer above keeps its own fixed order starting with id.
  EXPECT_EQ(
      sample().to_value().dump(),
      R"({"client":"c","created":"2024-05-01T00:00:00Z","data":{"k":"v"},"events":[{"data":{},)"
      R"("duration":3600.0,"id":1,"timestamp":"2024-05-01T01:00:00Z"}],"hostname":"h",)"
      R"("id":"b\"1","last_updated":null,"metadata":{"end":"2024-05-01T02:00:00Z",)"
      R"("start":"2024-05-01T01:00:00Z"},"type":"t"})");
}

// Reading back what was written does not restore everything: bid, the metadata and the unparsed
// element are lost on the way.
TEST(BucketJson, RoundTrip) {
  Bucket b = sample();
  auto back = Bucket::deserialize(b.serialize());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_FALSE(back->bid.has_value());
  EXPECT_FALSE(back->metadata.start.has_value());
  // Brings the source down to what survives. The metadata reset is the one that changes the
  // compared text, since bid and the unparsed element are not written in the first place.
  b.bid.reset();
  b.metadata = {};
  b.events->inner.pop_back();
  EXPECT_EQ(back->serialize(), b.serialize());
}

// The debug text does show bid, unlike the JSON, and marks optional fields with Some or None.
TEST(Bucket, DebugText) {
  Bucket b = sample();
  // Without a list the text ends in short None entries, so the expected string need not spell out
  // the events.
  b.events.reset();
  EXPECT_EQ(
      b.debug(),
      R"(Bucket { bid: Some(9), id: "b\"1", _type: "t", client: "c", hostname: "h", )"
      R"(created: Some(2024-05-01T00:00:00Z), data: {"k":"v"}, metadata: BucketMetadata { )"
      R"(start: Some(2024-05-01T01:00:00Z), end: Some(2024-05-01T02:00:00Z) }, events: None, )"
      R"(last_updated: None })");
}

TEST(BucketsExportJson, Reading) {
  // Three buckets under two keys. The later "a" replaces the earlier one whole instead of merging
  // with it, so the id "x" is gone and the default empty id shows.
  auto two = BucketsExport::deserialize(
      R"({"buckets":{"a":{"id":"x","type":"1","client":"c","hostname":"h"},)"
      R"("a":{"type":"2","client":"c","hostname":"h"},"b":{"type":"3","client":"c","hostname":"h"}},)"
      R"("other":[]})");
  ASSERT_TRUE(two.has_value()) << two.error().message;
  ASSERT_EQ(two->buckets.size(), 2u);
  EXPECT_EQ(two->buckets.at("a")._type, "2");
  EXPECT_EQ(two->buckets.at("a").id, "");  // the key and the id need not agree
  EXPECT_EQ(two->buckets.at("b")._type, "3");

  // The array form of a bundle has a single element, the bucket table itself.
  auto seq =
      BucketsExport::deserialize(R"([{"a":{"id":"a","type":"1","client":"c","hostname":"h"}}])");
  ASSERT_TRUE(seq.has_value()) << seq.error().message;
  EXPECT_EQ(seq->buckets.at("a").id, "a");

  EXPECT_TRUE(BucketsExport::deserialize(R"({"buckets":{}})").value().buckets.empty());

  // A bucket that does not read fails the whole bundle, in contrast to a bad element in an events
  // list. The error sits where the bucket ends: in the fourth case its closing brace is column 28.
  // In [{},{}] the second table starts at column 5 and counts as trailing text.
  const BucketCase errors[] = {
      {R"({"other":1})", "missing field `buckets` at line 1 column 11"},
      {R"({"buckets":{},"buckets":{}})", "duplicate field `buckets` at line 1 column 23"},
      {R"({"buckets":5})", "invalid type: integer `5`, expected a map at line 1 column 12"},
      {R"({"buckets":{"a":{"type":"1"}}})", "missing field `client` at line 1 column 28"},
      {"[]", "invalid length 0, expected struct BucketsExport with 1 element at line 1 column 2"},
      {R"([{},{}])", "trailing characters at line 1 column 5"},
      {R"("x")", "invalid type: string \"x\", expected struct BucketsExport at line 1 column 3"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.input);
    auto bundle = BucketsExport::deserialize(c.input);
    ASSERT_FALSE(bundle.has_value());
    EXPECT_EQ(bundle.error().message, c.expected);
  }
}

// A bundle holds event data five levels down (the bundle, its bucket table, the bucket, the
// events, the event): data as deep as a store holds (128 levels, the data object counted)
// still reads, one level more is refused.
TEST(BucketsExportJson, EventDataMayNestAsDeepAsTheStoreHoldsIt) {
  // The data object is one level and the arrays under k give the rest: 128 means 127 nested
  // arrays, and with the five levels around them the text nests 133 deep. data_levels must be at
  // least 2, because with 1 the member k would have no value and the text would be malformed.
  auto bundle = [](int data_levels) {
    std::string data = std::string(data_levels - 1, '[') + std::string(data_levels - 1, ']');
    return R"({"buckets":{"a":{"id":"a","type":"t","client":"c","hostname":"h","events":[)"
           R"({"timestamp":"2024-05-01T00:00:00Z","duration":1.0,"data":{"k":)" +
           data + "}}]}}}";
  };
  auto deepest = BucketsExport::deserialize(bundle(128));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().message;
  ASSERT_EQ(deepest->buckets.at("a").events->events().size(), 1u);
  auto deeper = BucketsExport::deserialize(bundle(129));
  ASSERT_FALSE(deeper.has_value());
  // Compared by its start, so the position that follows is left open.
  EXPECT_TRUE(deeper.error().message.starts_with("recursion limit exceeded"))
      << deeper.error().message;
}

// What a reading without the events handed over, per bucket key (the last bucket of a key).
class Recorded final : public BundleEvents {
 public:
  // Must come before the bucket's elements, which go to the list chosen here. Clearing it makes a
  // repeated key drop the offsets of the earlier bucket, matching the whole reading, where the
  // last bucket wins.
  void bucket(std::string_view key) override {
    current_ = &offsets[std::string(key)];
    current_->clear();
  }
  // Drops the outcome and keeps the offset, so the test depends on reading the element again and
  // not on the value handed over.
  void element(ParseOutcome&&, size_t offset) override { current_->push_back(offset); }
  std::map<std::string, std::vector<size_t>> offsets;

 private:
  // Points into offsets and is null until the first bucket call. Adding keys does not move the
  // values of a std::map, so it stays valid, but a copy of this object would still point into the
  // source's map.
  std::vector<size_t>* current_ = nullptr;
};

// An outcome as comparable text: its kind and what it holds.
std::string outcome_text(const ParseOutcome& o) {
  // The prefix keeps an event and a plain value with like content apart. Debug text includes the
  // id, which comparing events with == would ignore.
  if (const auto* p = std::get_if<ParseOutcome::Parsed>(&o.value))
    return "event " + p->event.debug();
  if (const auto* u = std::get_if<ParseOutcome::Unparsed>(&o.value))
    return "value " + u->value.dump();
  return "absent";
}

// A bundle read without keeping its events gives the buckets and the errors of the whole
// reading, and every element it handed over reads again, at its offset, as the whole reading
// kept it: event forms, values that are no events, nulls, escapes, white space, trailing commas,
// a repeated key, nulls and missing lists, and malformed text among the events.
TEST(BucketsExportJson, ReadingWithoutTheEventsAgreesWithTheWholeReading) {
  const std::string event = R"({"timestamp":"2024-05-01T00:00:00Z","duration":1.5,"data":{"a":1}})";
  const std::string bucket_head = R"("type":"t","client":"c","hostname":"h")";
  // The second bundle puts the events before the required fields, so elements are met before the
  // bucket is known to be complete. The fifth uses the array forms of bundle and bucket. The sixth
  // and seventh break inside the list, and the last goes wrong only after a complete bucket table,
  // at the repeated buckets member.
  const std::string bundles[] = {
      R"({"buckets":{"a":{)" + bucket_head + R"(,"events":[)" + event + "," + event + "]}}}",
      R"({"buckets":{"a":{"events":[ )" + event + R"(,
           ["2024-05-01T00:00:01.25+02:00", 2, {"t":"\u00e9\n\"x\""}], 5, null, [1], {"x":1}],)" +
          bucket_head + "}}}",
      R"({"buckets":{"a":{)" + bucket_head + R"(,"events":[)" + event + R"(,]}}})",
      R"({"buckets":{"a":{)" + bucket_head + R"(,"events":[)" + event + R"(]},"a":{)" +
          bucket_head + R"(,"events":[{"timestamp":"2024-06-01T00:00:00Z","duration":0,)" +
          R"("data":{}}]},"b":{)" + bucket_head + R"(,"events":null},"c":{)" + bucket_head + "}}}",
      R"([{"a":["a","t","c","h",null,{},[)" + event + R"(],null]}])",
      R"({"buckets":{"a":{)" + bucket_head + R"(,"events":[)" + event + R"(,{"timestamp":]}}})",
      R"({"buckets":{"a":{)" + bucket_head + R"(,"events":[)" + event + R"( )" + event + "]}}}",
      R"({"buckets":{"a":{)" + bucket_head + R"(,"events":[)" + event + R"(]}},"buckets":{}})",
  };
  for (const std::string& text : bundles) {
    SCOPED_TRACE(text);
    auto whole = BucketsExport::deserialize(text);
    Recorded recorded;
    auto without = BucketsExport::deserialize(text, recorded);
    ASSERT_EQ(whole.has_value(), without.has_value());
    // A failed reading has no buckets to compare, so message and kind are checked and the offsets
    // recorded up to the error are ignored.
    if (!whole) {
      EXPECT_EQ(without.error().message, whole.error().message);
      EXPECT_EQ(without.error().kind, whole.error().kind);
      continue;
    }
    ASSERT_EQ(without->buckets.size(), whole->buckets.size());
    // With equal sizes checked first, finding every key of the whole reading in the other one
    // proves that the key sets match; at() throws on a missing key.
    for (auto& [key, bucket] : whole->buckets) {
      SCOPED_TRACE(key);
      const Bucket& light = without->buckets.at(key);
      ASSERT_EQ(light.events.has_value(), bucket.events.has_value());
      std::vector<std::string> kept, again;
      if (bucket.events) {
        // The list exists but holds nothing, which still tells "events were given" apart from null
        // or a missing member.
        EXPECT_TRUE(light.events->inner.empty());
        for (const ParseOutcome& o : bucket.events->inner) kept.push_back(outcome_text(o));
        // Offsets count from the start of the whole bundle text, so the same text has to be passed
        // again. They were recorded in reading order, which lets the two vectors be compared
        // element by element.
        for (size_t offset : recorded.offsets[key]) {
          auto o = BucketsExport::read_event_at(text, offset);
          ASSERT_TRUE(o.has_value()) << o.error().message;
          again.push_back(outcome_text(*o));
        }
      }
      EXPECT_EQ(again, kept);
      // Emptying the list in a copy leaves the other fields to compare. Serialized text alone
      // would not reveal lost unparsed values, which is why the elements were compared separately
      // above.
      Bucket stripped = bucket;
      if (stripped.events) stripped.events->inner.clear();
      EXPECT_EQ(light.serialize(), stripped.serialize());
    }
  }
}

TEST(InfoJson, Writing) {
  Info info{"host", "v0.1.0", true, "testing", "dev-1"};
  EXPECT_EQ(info.serialize(),
            R"({"hostname":"host","version":"v0.1.0","testing":true,"profile":"testing",)"
            R"("device_id":"dev-1"})");
  info.testing = false;
  info.hostname = "a\\b";
  // Fifty characters end at the "fa" of false, enough to show the doubled backslash and the
  // changed flag.
  EXPECT_EQ(info.serialize().substr(0, 50),
            R"({"hostname":"a\\b","version":"v0.1.0","testing":fa)");
}

// In the object form profile may be missing and becomes "default"; the array form needs all five
// values. White space around the document and unknown members are accepted, but other text after
// it is not.
TEST(InfoJson, ReadingObjectArrayAndErrors) {
  const Info full{"host", "v1", true, "work", "dev-1"};
  // An empty expected marks an error case. Its error is just the start of the message, so
  // positions are not pinned here.
  const struct {
    std::string input;
    std::optional<Info> expected;
    std::string error;
  } cases[] = {
      {R"({"hostname":"host","version":"v1","testing":true,"profile":"work","device_id":"dev-1"})",
       full, ""},
      {R"( {"device_id":"dev-1","extra":[1,{}],"testing":true,"version":"v1","hostname":"host",)"
       R"("profile":"work"} )",
       full, ""},
      {R"(["host","v1",true,"work","dev-1"])", full, ""},
      {R"({"hostname":"host","version":"v1","testing":true,"device_id":"dev-1"})",
       Info{"host", "v1", true, "default", "dev-1"}, ""},
      {R"({"hostname":"host","hostname":"h","version":"v1","testing":true,"device_id":"d"})",
       std::nullopt, "duplicate field `hostname`"},
      {R"({"hostname":"host","version":"v1","testing":true})", std::nullopt,
       "missing field `device_id`"},
      {R"({"hostname":"host","version":"v1","testing":"yes","device_id":"d"})", std::nullopt,
       "invalid type: string \"yes\", expected a boolean"},
      {R"(["host","v1",true,"work"])", std::nullopt,
       "invalid length 4, expected struct Info with 5 elements"},
      {R"({"hostname":"host","version":"v1","testing":true,"device_id":"d"} x)", std::nullopt,
       "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto info = Info::deserialize(c.input);
    if (c.expected) {
      ASSERT_TRUE(info.has_value()) << info.error().message;
      EXPECT_EQ(info->serialize(), c.expected->serialize());
    } else {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error().message.substr(0, c.error.size()), c.error);
    }
  }
}

// The map goes straight from key to bucket, with no buckets member around it and no array form.
// Keys are kept as they stand, slash included.
TEST(BucketJson, BucketMapReadsEachBucket) {
  auto map = deserialize_bucket_map(
      R"({"a":{"id":"a","type":"t","client":"c","hostname":"h"},)"
      R"("b/c":{"id":"b/c","type":"t","client":"c","hostname":"h2","events":[1]}})");
  ASSERT_TRUE(map.has_value()) << map.error().message;
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("b/c").hostname, "h2");
  EXPECT_TRUE(map->at("b/c").events.has_value());  // the events list itself is lenient
  EXPECT_TRUE(deserialize_bucket_map("{}").has_value());
  // One bucket without its required fields fails the whole map.
  EXPECT_FALSE(deserialize_bucket_map(R"({"a":{"id":"a"}})").has_value());
  EXPECT_FALSE(deserialize_bucket_map("[]").has_value());
}

}  // namespace
}  // namespace qx::models
