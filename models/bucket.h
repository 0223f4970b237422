// Bucket, BucketsExport and Info: the named container of events, the export bundle and the
// server's self-description, with their exact JSON forms. Value types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "models/event.h"
#include "models/instant.h"
#include "models/json_value.h"
#include "platform/result.h"

namespace qx::models {

struct BucketMetadata {
  std::optional<Instant> start;
  std::optional<Instant> end;
  std::string debug() const;
};

struct Bucket {
  std::optional<int64_t> bid;  // row id in the store; never in JSON
  std::string id;
  std::string _type;
  std::string client;
  std::string hostname;
  std::optional<Instant> created;
  Json data = Json::object();
  BucketMetadata metadata;
  std::optional<TryVec> events;
  std::optional<Instant> last_updated;

  void serialize(std::string& out) const;
  std::string serialize() const;
  Json to_value() const;
  Bucket clone() const { return *this; }
  static Result<Bucket, DecodeError> deserialize(std::string_view json_text);
  std::string debug() const;
};

// The server's bucket list: a JSON object mapping bucket ids to buckets (each read as
// Bucket::deserialize reads it); a repeated id keeps its last bucket.
Result<std::map<std::string, Bucket>, DecodeError> deserialize_bucket_map(
    std::string_view json_text);

// What a bundle read without keeping its events hands over instead, in the text's order.
class BundleEvents {
 public:
  virtual ~BundleEvents() = default;
  // A bucket of the table under `key` begins (a key met before: its bucket is read anew and
  // replaces the earlier one, as the bundle keeps the last).
  virtual void bucket(std::string_view key) = 0;
  // One element of that bucket's events, whose text begins at `offset`.
  virtual void element(ParseOutcome&& outcome, size_t offset) = 0;
};

struct BucketsExport {
  std::map<std::string, Bucket> buckets;
  static Result<BucketsExport, DecodeError> deserialize(std::string_view json_text);
  // The same reading and errors, but the elements of every bucket's events go to `events` as
  // they are read: the buckets come back with `events` empty (or absent, as in the text).
  static Result<BucketsExport, DecodeError> deserialize(std::string_view json_text,
                                                        BundleEvents& events);
  // The element of a bucket's events at `offset` of the same text, read again as it was read
  // when handed to BundleEvents (the same outcome).
  static Result<ParseOutcome, DecodeError> read_event_at(std::string_view json_text, size_t offset);
};

struct Info {
  std::string hostname;
  std::string version;
  bool testing = false;
  std::string profile;
  std::string device_id;
  std::string serialize() const;
  // An object with the keys hostname, version, testing, profile and device_id (profile may be
  // missing and reads as "default"; other keys are skipped; a repeated key is an error), or an
  // array of the five values in this order.
  static Result<Info, DecodeError> deserialize(std::string_view json_text);
};

}  // namespace qx::models
