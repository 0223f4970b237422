/*
 * Builds the store's error values and turns them into text. The named constructors go through
 * make, which sets the kind, the payload text and an event id; debug starts from kind_name and
 * adds the payload in the shape that the kind calls for.
 */
#include "datastore/error.h"

#include <fmt/format.h>

#include <utility>

namespace qx::datastore {

namespace {

// The id stays 0 for kinds that carry none: the defaulted operator== compares every field, so a
// stray id would make two otherwise equal errors differ.
DatastoreError make(DatastoreError::Kind kind, std::string text, int64_t event_id = 0) {
  DatastoreError e;
  e.kind = kind;
  e.text = std::move(text);
  e.event_id = event_id;
  return e;
}

}  // namespace

DatastoreError DatastoreError::no_such_bucket(std::string bucket_id) {
  return make(Kind::kNoSuchBucket, std::move(bucket_id));
}
DatastoreError DatastoreError::bucket_already_exists(std::string bucket_id) {
  return make(Kind::kBucketAlreadyExists, std::move(bucket_id));
}
DatastoreError DatastoreError::no_such_key(std::string key) {
  return make(Kind::kNoSuchKey, std::move(key));
}
DatastoreError DatastoreError::no_such_event(std::string bucket_id, int64_t event_id) {
  return make(Kind::kNoSuchEvent, std::move(bucket_id), event_id);
}
DatastoreError DatastoreError::mpsc_error() { return make(Kind::kMpscError, {}); }
DatastoreError DatastoreError::internal(std::string message) {
  return make(Kind::kInternalError, std::move(message));
}
DatastoreError DatastoreError::commit_failure(std::string message) {
  DatastoreError e = make(Kind::kInternalError, std::move(message));
  // The flag counts in operator==, so this error differs from internal() with the same message
  // although both print alike.
  e.commit_failed = true;
  return e;
}
DatastoreError DatastoreError::corrupt_event(std::string message) {
  return make(Kind::kCorruptEvent, std::move(message));
}
DatastoreError DatastoreError::uninitialized(std::string message) {
  return make(Kind::kUninitialized, std::move(message));
}
DatastoreError DatastoreError::old_db_version(std::string message) {
  return make(Kind::kOldDbVersion, std::move(message));
}

std::string_view kind_name(DatastoreError::Kind kind) {
  switch (kind) {
    case DatastoreError::Kind::kNoSuchBucket:
      return "NoSuchBucket";
    case DatastoreError::Kind::kBucketAlreadyExists:
      return "BucketAlreadyExists";
    case DatastoreError::Kind::kNoSuchKey:
      return "NoSuchKey";
    case DatastoreError::Kind::kNoSuchEvent:
      return "NoSuchEvent";
    case DatastoreError::Kind::kMpscError:
      return "MpscError";
    case DatastoreError::Kind::kInternalError:
      return "InternalError";
    case DatastoreError::Kind::kCorruptEvent:
      return "CorruptEvent";
    case DatastoreError::Kind::kUninitialized:
      return "Uninitialized";
    case DatastoreError::Kind::kOldDbVersion:
      return "OldDbVersion";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is not named above.
  return "InternalError";
}

std::string DatastoreError::debug() const {
  std::string out(kind_name(kind));
  switch (kind) {
    case Kind::kMpscError:
      break;
    case Kind::kNoSuchEvent:
      out += fmt::format("({}, {})", debug_quote(text), event_id);
      break;
    // A new kind lands here and prints its text; one without a payload needs its own case, or it
    // would show an empty quoted text.
    default:
      out += fmt::format("({})", debug_quote(text));
  }
  return out;
}

}  // namespace qx::datastore
