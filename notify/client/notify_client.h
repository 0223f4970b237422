// NotifyClient: the notifier's blocking REST client of the local server at 127.0.0.1:{port}. It
// holds the single-instance lock "{name}-at-127.0.0.1-on-{port}" for its whole life, sends no
// API key, and runs each call on the calling thread with an easy handle of its own, so calls
// from several threads never wait for one another. Constant after construction; thread-safe.
//
// An answer outside 2xx is a status error whose cause is the server's "message" (never read
// as a value); create_bucket also takes 304 (the bucket exists) as success. A bucket id or a
// setting key is one percent-encoded path segment (client/api_url.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/request_error.h"
#include "client/single_instance.h"
#include "client/transfer.h"
#include "models/event.h"
#include "models/instant.h"
#include "models/json_value.h"
#include "notify/client/info.h"
#include "platform/result.h"

namespace qx::notify::client {

using qx::client::RequestError;

// Why a client could not be made.
struct NotifyClientError {
  std::optional<qx::client::SingleInstanceError> lock;  // the lock refused or failed
  std::string message;  // "Another instance is already running", "Failed to create lock …"
};

// A query period: start and end, UTC.
using Period = std::pair<models::Instant, models::Instant>;

inline constexpr std::chrono::milliseconds kRequestTimeout{120'000};

class NotifyClient {
 public:
  // Sends nothing, so it succeeds whether or not a server runs. `timeout` bounds each whole
  // exchange (connect, send, receive). Errors: the lock's (NotifyClientError::lock), a base URL
  // that does not parse, or a header list libcurl cannot make.
  static Result<NotifyClient, NotifyClientError> create(
      uint16_t port, std::string_view name, std::chrono::milliseconds timeout = kRequestTimeout);

  const std::string& baseurl() const { return baseurl_; }  // "http://127.0.0.1:{port}"
  const std::string& name() const { return name_; }
  const std::string& hostname() const { return hostname_; }  // this computer's name

  // GET /api/0/info.
  Result<Info, RequestError> get_info() const;
  // GET /api/0/settings/{key}: the setting's value (null when never set).
  Result<models::Json, RequestError> get_setting(std::string_view key) const;
  // POST /api/0/query: one result per period, in order. The text is sent cut at its line
  // feeds; each period as "{start}/{end}" in RFC 3339 with +00:00.
  Result<std::vector<models::Json>, RequestError> query(std::string_view query_text,
                                                        const std::vector<Period>& periods) const;
  // POST /api/0/buckets/{id}; an existing bucket (304) counts as created.
  Result<void, RequestError> create_bucket(std::string_view bucket_id,
                                           std::string_view bucket_type) const;
  // POST /api/0/buckets/{id}/heartbeat?pulsetime={seconds}.
  Result<void, RequestError> heartbeat(std::string_view bucket_id, const models::Event& event,
                                       double pulsetime) const;

 private:
  NotifyClient(std::string baseurl, std::string name, std::string hostname,
               std::chrono::milliseconds timeout, qx::client::ApiHeaders headers,
               qx::client::SingleInstance lock)
      : baseurl_(std::move(baseurl)),
        name_(std::move(name)),
        hostname_(std::move(hostname)),
        timeout_(timeout),
        headers_(std::move(headers)),
        lock_(std::move(lock)) {}

  // One exchange on a fresh handle; the answer when its status is accepted.
  Result<qx::client::HttpResponse, RequestError> exchange(std::string_view method, std::string url,
                                                          std::string_view body,
                                                          bool accept_not_modified = false) const;

  // Constant after construction.
  std::string baseurl_;
  std::string name_;
  std::string hostname_;
  std::chrono::milliseconds timeout_;
  qx::client::ApiHeaders headers_;
  qx::client::SingleInstance lock_;
};

// The error as the notifier logs it: its text, then ": " and the cause when there is one
// (the server's message for a status error, the reader's for a decode error).
std::string error_text(const RequestError& error);

}  // namespace qx::notify::client
