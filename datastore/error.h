// DatastoreError: the error kinds of every store operation and of the store handle, with the
// debug form that log lines and HTTP messages show. A value type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "models/json/messages.h"
#include "platform/result.h"

namespace qx::datastore {

struct DatastoreError {
  enum class Kind {
    kNoSuchBucket,         // text: the bucket id
    kBucketAlreadyExists,  // text: the bucket id
    kNoSuchKey,            // text: the key
    kNoSuchEvent,          // text: the bucket id; event_id
    kMpscError,            // no payload; never returned (channel failures are kInternalError)
    kInternalError,        // text: the message
    kCorruptEvent,         // text: the message
    kUninitialized,        // text: the message
    kOldDbVersion,         // text: the message
  };

  Kind kind = Kind::kInternalError;
  std::string text;      // the payload text of every kind but kMpscError
  int64_t event_id = 0;  // kNoSuchEvent only
  // kInternalError only: the store could not commit (a full disk, say). The request's writes
  // are not stored, and the same request may succeed later. Not part of the debug form.
  bool commit_failed = false;

  static DatastoreError no_such_bucket(std::string bucket_id);
  static DatastoreError bucket_already_exists(std::string bucket_id);
  static DatastoreError no_such_key(std::string key);
  static DatastoreError no_such_event(std::string bucket_id, int64_t event_id);
  static DatastoreError mpsc_error();
  static DatastoreError internal(std::string message);
  // An InternalError with `commit_failed` set.
  static DatastoreError commit_failure(std::string message);
  static DatastoreError corrupt_event(std::string message);
  static DatastoreError uninitialized(std::string message);
  static DatastoreError old_db_version(std::string message);

  // The debug form: `NoSuchEvent("b", 17)`, `InternalError("disk I/O error")`, `MpscError`.
  std::string debug() const;

  friend bool operator==(const DatastoreError&, const DatastoreError&) = default;
};

// "NoSuchBucket", "InternalError", …
std::string_view kind_name(DatastoreError::Kind kind);

// A text between double quotes with its escapes: the quoting of every debug form.
using models::json::debug_quote;

template <class T>
using StoreResult = Result<T, DatastoreError>;

}  // namespace qx::datastore
