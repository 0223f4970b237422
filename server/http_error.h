// HttpErrorJson: an error on its way to a client, its status and a message; as a response it is
// that status with the compact body {"message": text} and Content-Type application/json.
// Also the mapping of the store's errors onto statuses and messages. A value type.
#pragma once

#include <string>

#include "datastore/error.h"
#include "server/http/response.h"
#include "server/http/route.h"

namespace qx::server {

struct HttpErrorJson {
  int status = 500;
  std::string message;

  HttpErrorJson(int s, std::string m) : status(s), message(std::move(m)) {}
  // NoSuchBucket, NoSuchKey, NoSuchEvent 404; BucketAlreadyExists 304; MpscError 500
  // "Unexpected Mpsc error!"; a failed commit (InternalError with commit_failed) 503 with its
  // text; the other kinds 500 with their own text.
  static HttpErrorJson from(datastore::DatastoreError error);

  // The response: the status, Content-Type application/json, {"message": …}.
  http::Response respond() &&;
  // For handlers: `return HttpErrorJson(404, "…");`
  operator http::Outcome() && { return std::move(*this).respond(); }  // NOLINT
};

}  // namespace qx::server
