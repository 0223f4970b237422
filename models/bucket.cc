/*
 * Turns buckets, bundles of buckets and server info into JSON text and back. Reading starts in a
 * public deserialize, goes through json::read_document and json::read_struct, and ends in a map
 * reader or an array reader for the shape found; both shapes share one function that reads a
 * single field by its enum value. Readers return false on failure and leave the error in the
 * Reader, so callers just pass the false upward. An optional BundleEvents visitor is handed down
 * from the bundle to the events lists and receives events as they are parsed, so that they need
 * not be held in the buckets. Writing appends the fields by hand in a fixed order.
 */
#include "models/bucket.h"

#include <algorithm>
#include <string>
#include <utility>

#include "models/json/event_reader.h"
#include "models/json/event_writer.h"
#include "models/json/messages.h"
#include "models/json/reader.h"
#include "models/json/writer.h"
#include "models/time_text.h"

namespace qx::models {
namespace {

using json::MapAccess;
using json::Reader;
using json::SeqAccess;

constexpr std::string_view kBucketLength = "struct Bucket with 8 elements";

// The order is a contract: a value is the index of its name in kBucketFieldNames and the position
// of the element in the array form, and kOther is the number of known fields. A new field goes
// before kOther, at the same place in both lists, and the length text above changes with it.
// `metadata` is absent although serialize() writes it, so on reading it is skipped like any
// unknown key.
enum BucketField { kId, kType, kClient, kHostname, kCreated, kData, kEvents, kLastUpdated, kOther };
constexpr std::string_view kBucketFieldNames[] = {"id",      "type", "client", "hostname",
                                                  "created", "data", "events", "last_updated"};

BucketField bucket_field(std::string_view key) {
  for (int i = 0; i < kOther; ++i) {
    if (key == kBucketFieldNames[i]) return static_cast<BucketField>(i);
  }
  return kOther;
}

// With `visitor` the elements go to it and the list stays empty.
bool read_events(Reader& r, std::optional<TryVec>& out, BundleEvents* visitor) {
  // Null and an empty list are kept apart: null leaves `out` without a value, while `[]` gives a
  // list with no elements.
  bool is_null;
  if (!r.read_null(is_null)) return false;
  if (is_null) {
    out.reset();
    return true;
  }
  // Done with a visitor too, so the bucket still shows that it had an events list, even though its
  // elements went elsewhere.
  out.emplace();
  if (visitor == nullptr) return json::read_try_vec(r, *out);
  return json::read_try_vec_visiting(r, [&](ParseOutcome&& outcome, size_t offset) {
    visitor->element(std::move(outcome), offset);
  });
}

// Reads one value, whichever shape the bucket came in. The callers handle duplicate and missing
// fields. An unknown field must still have its value consumed, or the reader would stand in front
// of it when the next key is due.
bool read_bucket_field(Reader& r, BucketField field, Bucket& b, BundleEvents* visitor) {
  switch (field) {
    case kId:
      return r.read_string(b.id);
    case kType:
      return r.read_string(b._type);
    case kClient:
      return r.read_string(b.client);
    case kHostname:
      return r.read_string(b.hostname);
    case kCreated:
      return json::read_optional_time(r, b.created);
    case kData:
      return r.read_object(b.data);
    case kEvents:
      return read_events(r, b.events, visitor);
    case kLastUpdated:
      return json::read_optional_time(r, b.last_updated);
    case kOther:
      break;
  }
  return r.skip_value();
}

// Only type, client and hostname are required. `{"type":"a","client":"b","hostname":"c"}` is a
// complete bucket whose other fields keep their initial values, including an empty id.
bool read_bucket_map(Reader& r, Bucket& b, BundleEvents* visitor) {
  MapAccess map(r);
  bool seen[kOther] = {};
  std::string_view key;
  while (map.next_key(key)) {
    BucketField field = bucket_field(key);
    // Unknown keys may repeat. The test also guards the array, since `seen` has no slot for
    // kOther.
    if (field != kOther) {
      if (seen[field]) return r.data_error(json::duplicate_field(kBucketFieldNames[field]));
      seen[field] = true;
    }
    if (!map.colon() || !read_bucket_field(r, field, b, visitor)) return false;
  }
  // next_key also returns false on a broken text, so this comes before the required fields;
  // otherwise a syntax error would be reported as a missing field.
  if (r.failed()) return false;
  for (BucketField required : {kType, kClient, kHostname}) {
    if (!seen[required]) return r.data_error(json::missing_field(kBucketFieldNames[required]));
  }
  return true;
}

// The array form gives the fields by position, in enum order. An array of three elements holds id,
// type and client, so the loop stops at hostname and reports length 3.
bool read_bucket_seq(Reader& r, Bucket& b, BundleEvents* visitor) {
  SeqAccess seq(r);
  for (int i = 0; i < kOther; ++i) {
    auto field = static_cast<BucketField>(i);
    if (seq.next()) {
      if (!read_bucket_field(r, field, b, visitor)) return false;
      continue;
    }
    if (r.failed()) return false;
    // The id and the data may be missing; every other element is required.
    if (field != kId && field != kData) return r.data_error(json::invalid_length(i, kBucketLength));
  }
  return true;
}

bool read_bucket_visiting(Reader& r, Bucket& out, BundleEvents* visitor) {
  return json::read_struct(
      r, "struct Bucket", out,
      [visitor](Reader& reader, Bucket& b) { return read_bucket_map(reader, b, visitor); },
      [visitor](Reader& reader, Bucket& b) { return read_bucket_seq(reader, b, visitor); });
}

bool read_bucket(Reader& r, Bucket& out) { return read_bucket_visiting(r, out, nullptr); }

// Reads an object of buckets by key. The key is not compared with the id inside the bucket, and
// when a key occurs twice the later bucket replaces the earlier one.
bool read_bucket_table_visiting(Reader& r, std::map<std::string, Bucket>& out,
                                BundleEvents* visitor) {
  if (!r.begin_map("a map")) return false;
  MapAccess map(r);
  std::string_view key_text;
  bool ok = true;
  while (map.next_key(key_text)) {
    std::string key(key_text);
    Bucket bucket;
    // The visitor hears the key before the bucket's value is read, so it knows which bucket the
    // events that follow belong to.
    if (visitor != nullptr) visitor->bucket(key);
    if (!map.colon() || !read_bucket_visiting(r, bucket, visitor)) {
      // Leaves the loop rather than the function, because a map opened by begin_map is closed
      // through end_map on failure as well.
      ok = false;
      break;
    }
    out.insert_or_assign(std::move(key), std::move(bucket));
  }
  return r.end_map(ok && !r.failed());
}

bool read_bucket_table(Reader& r, std::map<std::string, Bucket>& out) {
  return read_bucket_table_visiting(r, out, nullptr);
}

// Accepts other keys beside `buckets` and skips their values. A second `buckets` is refused before
// its value is read, so none of its events reach the visitor.
bool read_export_map(Reader& r, BucketsExport& out, BundleEvents* visitor) {
  MapAccess map(r);
  bool seen = false;
  std::string_view key;
  while (map.next_key(key)) {
    bool is_buckets = key == "buckets";
    if (is_buckets && seen) return r.data_error(json::duplicate_field("buckets"));
    if (!map.colon()) return false;
    if (is_buckets) {
      seen = true;
      if (!read_bucket_table_visiting(r, out.buckets, visitor)) return false;
    } else if (!r.skip_value()) {
      return false;
    }
  }
  if (r.failed()) return false;
  if (!seen) return r.data_error(json::missing_field("buckets"));
  return true;
}

bool read_export_seq(Reader& r, BucketsExport& out, BundleEvents* visitor) {
  SeqAccess seq(r);
  if (!seq.next())
    return r.data_error(json::invalid_length(0, "struct BucketsExport with 1 element"));
  return read_bucket_table_visiting(r, out.buckets, visitor);
}

// Event data sits below the bundle, its bucket table, the bucket, the events and the event:
// data as deep as a store holds it must still read.
constexpr int kExportWrapperLevels = 5;

// Both public bundle readers end here; a null visitor means that events stay in their buckets. A
// visitor gets events while the text is still being parsed, so a bundle that breaks near its end
// has already delivered the earlier ones. The caller must be ready to discard them when the result
// is an error.
Result<BucketsExport, DecodeError> read_bundle(std::string_view json_text, BundleEvents* visitor) {
  return json::read_document<BucketsExport>(
      json_text,
      [visitor](Reader& r, BucketsExport& out) {
        return json::read_struct(
            r, "struct BucketsExport", out,
            [visitor](Reader& reader, BucketsExport& o) {
              return read_export_map(reader, o, visitor);
            },
            [visitor](Reader& reader, BucketsExport& o) {
              return read_export_seq(reader, o, visitor);
            });
      },
      kExportWrapperLevels);
}

constexpr std::string_view kInfoLength = "struct Info with 5 elements";
// Follows the same contract as BucketField: the values index kInfoFieldNames and give the array
// positions, with the count of fields last.
enum InfoField {
  kInfoHostname,
  kInfoVersion,
  kInfoTesting,
  kInfoProfile,
  kInfoDeviceId,
  kInfoOther
};
constexpr std::string_view kInfoFieldNames[] = {"hostname", "version", "testing", "profile",
                                                "device_id"};

bool read_info_field(Reader& r, InfoField field, Info& info) {
  switch (field) {
    case kInfoHostname:
      return r.read_string(info.hostname);
    case kInfoVersion:
      return r.read_string(info.version);
    case kInfoTesting:
      return r.read_bool(info.testing);
    case kInfoProfile:
      return r.read_string(info.profile);
    case kInfoDeviceId:
      return r.read_string(info.device_id);
    case kInfoOther:
      break;
  }
  return r.skip_value();
}

// Works like read_bucket_map, with unknown keys skipped and known ones allowed once.
bool read_info_map(Reader& r, Info& info) {
  MapAccess map(r);
  bool seen[kInfoOther] = {};
  std::string_view key;
  while (map.next_key(key)) {
    auto field = kInfoOther;
    for (int i = 0; i < kInfoOther; ++i) {
      if (key == kInfoFieldNames[i]) field = static_cast<InfoField>(i);
    }
    if (field != kInfoOther) {
      if (seen[field]) return r.data_error(json::duplicate_field(kInfoFieldNames[field]));
      seen[field] = true;
    }
    if (!map.colon() || !read_info_field(r, field, info)) return false;
  }
  if (r.failed()) return false;
  // Only the object form may leave out the profile. The array form needs all five elements: one
  // that ends after three is reported as length 3, the position of the profile.
  if (!seen[kInfoProfile]) info.profile = "default";
  for (InfoField required : {kInfoHostname, kInfoVersion, kInfoTesting, kInfoDeviceId}) {
    if (!seen[required]) return r.data_error(json::missing_field(kInfoFieldNames[required]));
  }
  return true;
}

bool read_info_seq(Reader& r, Info& info) {
  SeqAccess seq(r);
  for (int i = 0; i < kInfoOther; ++i) {
    if (!seq.next()) {
      if (r.failed()) return false;
      return r.data_error(json::invalid_length(i, kInfoLength));
    }
    if (!read_info_field(r, static_cast<InfoField>(i), info)) return false;
  }
  return true;
}

// Writes a missing time as null, which read_optional_time is there to accept, so the key is
// present either way.
template <class Out>
void write_optional_time(Out& out, const std::optional<Instant>& t) {
  if (t) {
    json::write_time(out, *t);
  } else {
    json::append(out, std::string_view("null"));
  }
}

Json time_value(const std::optional<Instant>& t) { return t ? Json(time_z(*t)) : Json(nullptr); }

std::string debug_time(const std::optional<Instant>& t) {
  return t ? "Some(" + time_z(*t) + ")" : "None";
}

}  // namespace

std::string BucketMetadata::debug() const {
  return "BucketMetadata { start: " + debug_time(start) + ", end: " + debug_time(end) + " }";
}

// Appends to `out` without clearing it, so a caller can build a larger text around the bucket.
// Strings go through write_string for quoting, while keys are plain literals that carry their own
// commas and colons. `bid` is not written.
void Bucket::serialize(std::string& out) const {
  out += "{\"id\":";
  json::write_string(out, id);
  out += ",\"type\":";
  json::write_string(out, _type);
  out += ",\"client\":";
  json::write_string(out, client);
  out += ",\"hostname\":";
  json::write_string(out, hostname);
  out += ",\"created\":";
  write_optional_time(out, created);
  out += ",\"data\":";
  json::write_value(out, data);
  out += ",\"metadata\":{\"start\":";
  write_optional_time(out, metadata.start);
  out += ",\"end\":";
  write_optional_time(out, metadata.end);
  out += "},\"events\":";
  // A missing list becomes null and an empty one stays a list, matching the distinction that
  // read_events makes.
  if (events) {
    events->serialize(out);
  } else {
    out += "null";
  }
  out += ",\"last_updated\":";
  write_optional_time(out, last_updated);
  out += '}';
}

std::string Bucket::serialize() const {
  std::string out;
  serialize(out);
  return out;
}

// Builds the same keys as serialize(), but as a Json value that the caller can still change.
Json Bucket::to_value() const {
  Json out = Json::object();
  out["id"] = id;
  out["type"] = _type;
  out["client"] = client;
  out["hostname"] = hostname;
  out["created"] = time_value(created);
  out["data"] = data;
  out["metadata"] = Json{{"start", time_value(metadata.start)}, {"end", time_value(metadata.end)}};
  if (events) {
    Json list = Json::array();
    for (const auto& outcome : events->inner) {
      // Only events that parsed are included. With three outcomes of which one failed to parse,
      // the list has two entries, so its positions need not match those in `inner`.
      if (const auto* parsed = std::get_if<ParseOutcome::Parsed>(&outcome.value)) {
        list.push_back(parsed->event.to_value());
      }
    }
    out["events"] = std::move(list);
  } else {
    out["events"] = nullptr;
  }
  out["last_updated"] = time_value(last_updated);
  return out;
}

Result<Bucket, DecodeError> Bucket::deserialize(std::string_view json_text) {
  return json::read_document<Bucket>(json_text, read_bucket);
}

// Meant for logs and not for reading back: unlike the JSON it shows `bid`, and missing values
// appear as None.
std::string Bucket::debug() const {
  std::string out = "Bucket { bid: ";
  out += bid ? "Some(" + std::to_string(*bid) + ")" : "None";
  out += ", id: ";
  json::append_debug_quote(id, out);
  out += ", _type: ";
  json::append_debug_quote(_type, out);
  out += ", client: ";
  json::append_debug_quote(client, out);
  out += ", hostname: ";
  json::append_debug_quote(hostname, out);
  out += ", created: " + debug_time(created);
  out += ", data: ";
  json::write_value(out, data);
  out += ", metadata: " + metadata.debug();
  out += ", events: ";
  out += events ? "Some(" + events->debug() + ")" : "None";
  out += ", last_updated: " + debug_time(last_updated);
  out += " }";
  return out;
}

// Takes the bare table of buckets, without the `buckets` key around it that a bundle has.
Result<std::map<std::string, Bucket>, DecodeError> deserialize_bucket_map(
    std::string_view json_text) {
  return json::read_document<std::map<std::string, Bucket>>(json_text, read_bucket_table);
}

Result<Info, DecodeError> Info::deserialize(std::string_view json_text) {
  return json::read_document<Info>(json_text, [](Reader& r, Info& out) {
    return json::read_struct(r, "struct Info", out, read_info_map, read_info_seq);
  });
}

Result<BucketsExport, DecodeError> BucketsExport::deserialize(std::string_view json_text) {
  return read_bundle(json_text, nullptr);
}

// `events` is used only during this call. The returned buckets carry their other fields, with an
// empty events list wherever the text had one.
Result<BucketsExport, DecodeError> BucketsExport::deserialize(std::string_view json_text,
                                                              BundleEvents& events) {
  return read_bundle(json_text, &events);
}

// Reads a single events element that starts at byte `offset` of the text, without parsing what
// comes before it. The offset must be the start of an element, as nothing here searches for one.
Result<ParseOutcome, DecodeError> BucketsExport::read_event_at(std::string_view json_text,
                                                               size_t offset) {
  // substr throws when the start lies past the end, so the offset is capped: 120 in a text of 100
  // bytes becomes 100, and the reader gets an empty text instead of an exception. The element is
  // read without its wrappers, so the depth allowance is passed in explicitly.
  json::Reader r(json_text.substr(std::min(offset, json_text.size())),
                 json::Reader::kMaxWrapperDepth);
  ParseOutcome outcome;
  if (!json::read_try_vec_element(r, outcome)) return Err(r.error());
  return outcome;
}

// Writes all five fields every time, the profile included, so the result meets the required fields
// of read_info_map.
std::string Info::serialize() const {
  std::string out = "{\"hostname\":";
  json::write_string(out, hostname);
  out += ",\"version\":";
  json::write_string(out, version);
  out += testing ? ",\"testing\":true" : ",\"testing\":false";
  out += ",\"profile\":";
  json::write_string(out, profile);
  out += ",\"device_id\":";
  json::write_string(out, device_id);
  out += '}';
  return out;
}

}  // namespace qx::models
