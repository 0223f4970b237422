// Bucket, BucketsExport and Info: the named container of events, the export bundle and the
// server's self-description, with their exact JSON forms. Value types.
#pragma once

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

struct BucketsExport {
  std::map<std::string, Bucket> buckets;
  static Result<BucketsExport, DecodeError> deserialize(std::string_view json_text);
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
