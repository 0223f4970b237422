#include "server/http_error.h"

#include "models/json/writer.h"

namespace qx::server {

using Kind = datastore::DatastoreError::Kind;

HttpErrorJson HttpErrorJson::from(datastore::DatastoreError e) {
  switch (e.kind) {
    case Kind::kNoSuchBucket:
      return {404, "The requested bucket '" + e.text + "' does not exist"};
    case Kind::kBucketAlreadyExists:
      return {304, "Bucket '" + e.text + "' already exists"};
    case Kind::kNoSuchKey:
      return {404, "The requested key(s) '" + e.text + "' do not exist"};
    case Kind::kNoSuchEvent:
      return {404, "The requested event '" + std::to_string(e.event_id) +
                       "' does not exist in bucket '" + e.text + "'"};
    case Kind::kMpscError:
      return {500, "Unexpected Mpsc error!"};
    case Kind::kInternalError:
      // Nothing of the request was stored, and the store may store it again later.
      if (e.commit_failed) return {503, std::move(e.text)};
      break;
    case Kind::kCorruptEvent:
    case Kind::kUninitialized:
    case Kind::kOldDbVersion:
      break;
  }
  return {500, std::move(e.text)};
}

http::Response HttpErrorJson::respond() && {
  std::string body = "{\"message\":";
  models::json::write_string(body, message);
  body += '}';
  // The connection drops the body of a 304: HTTP allows none there.
  return http::Response::json(status, std::move(body));
}

}  // namespace qx::server
