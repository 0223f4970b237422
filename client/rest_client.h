// RestClient: the sync program's client of the local server's REST API (buckets, events,
// heartbeats, counts, info). Each call is one blocking exchange on the calling thread; the
// client starts no thread. It is immutable after construction and may be shared by threads,
// which then share a small pool of kept-alive connections. It holds the single-instance lock
// "{name}-at-{host}-on-{port}" for its whole life. Answers are read strictly: a value that
// does not read as the expected JSON, or anything after it but white space, fails the call.
// Nothing is retried but the wait for the server, and nothing is logged but the lock's lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/request_error.h"
#include "client/single_instance.h"
#include "client/transfer.h"
#include "models/bucket.h"
#include "models/event.h"
#include "models/instant.h"
#include "platform/result.h"
#include "transform/url.h"

namespace qx::client {

// An API key that no header value can carry (a line feed, for instance).
struct HeaderValueError {};

// The error of construction and of the wait for the server: the failing step's own error, or
// a plain message.
class RestClientError {
 public:
  using Source = std::variant<std::string, transform::UrlError, HeaderValueError, RequestError,
                              SingleInstanceError>;

  explicit RestClientError(Source source) : source_(std::move(source)) {}

  const Source& source() const { return source_; }
  // The owned error's text, or the message; a header value error reads "failed to parse
  // header value".
  std::string text() const;

  const RequestError* request_error() const { return std::get_if<RequestError>(&source_); }
  const SingleInstanceError* lock_error() const {
    return std::get_if<SingleInstanceError>(&source_);
  }

 private:
  Source source_;
};

class RestClient {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{120};
  static constexpr std::chrono::seconds kWaitBound{10};

  // with_scheme("http", …): the form the sync program uses.
  static Result<RestClient, RestClientError> create(std::string_view host, uint16_t port,
                                                    std::string_view name,
                                                    std::optional<std::string> api_key);
  // Builds the client, in this order, the first failure ending it: the scheme must be exactly
  // "http" or "https" ("Unsupported protocol {scheme}, expected \"http\" or \"https\""); the
  // host alone must pass the URL host parser and "{scheme}://{host}:{port}" the URL parser
  // (UrlError); the host name is read; the key must be a valid header value
  // (HeaderValueError); the lock "{name}-at-{host}-on-{port}" is taken, with "localhost" in any
  // letter case written "127.0.0.1" (SingleInstanceError). Sends no request.
  static Result<RestClient, RestClientError> with_scheme(std::string_view scheme,
                                                         std::string_view host, uint16_t port,
                                                         std::string_view name,
                                                         std::optional<std::string> api_key);

  // GET /api/0/info.
  Result<models::Info, RequestError> get_info() const;
  // GET /api/0/buckets/: every bucket by id.
  Result<std::map<std::string, models::Bucket>, RequestError> get_buckets() const;
  // GET /api/0/buckets/{bucket_id}; a missing bucket is the status error 404.
  Result<models::Bucket, RequestError> get_bucket(std::string_view bucket_id) const;
  // POST /api/0/buckets/{bucket.id} with the bucket; an existing bucket (304) is a success.
  Result<void, RequestError> create_bucket(const models::Bucket& bucket) const;
  // GET /api/0/buckets/{bucket_id}/events?start=…&end=…&limit=… (each only when given): the
  // events in the answer's order; one event that does not read fails the whole call.
  Result<std::vector<models::Event>, RequestError> get_events(std::string_view bucket_id,
                                                              std::optional<models::Instant> start,
                                                              std::optional<models::Instant> end,
                                                              std::optional<uint64_t> limit) const;
  // POST /api/0/buckets/{bucket_id}/events with the events as a JSON array.
  Result<void, RequestError> insert_events(std::string_view bucket_id,
                                           const std::vector<models::Event>& events) const;
  // POST /api/0/buckets/{bucket_id}/heartbeat?pulsetime=… with the event.
  Result<void, RequestError> heartbeat(std::string_view bucket_id, const models::Event& event,
                                       double pulsetime) const;
  // DELETE /api/0/buckets/{bucket_id}/events/{event_id}.
  Result<void, RequestError> delete_event(std::string_view bucket_id, int64_t event_id) const;
  // GET /api/0/buckets/{bucket_id}/events/count?start=…&end=…: a JSON integer.
  Result<int64_t, RequestError> get_event_count(std::string_view bucket_id,
                                                std::optional<models::Instant> start,
                                                std::optional<models::Instant> end) const;
  // Asks for the info until the server answers, for at most 10 s on a steady clock: a failure
  // to send (refused, time-out) or a body that cannot be read is retried after 100, 200, 400,
  // 800 ms and then every second, each attempt with a time-out of the larger of its pause and
  // 500 ms; a status error or an answer that is not an Info ends the wait with that error.
  // When the time is up: "Server at {origin} not responding after 10 seconds of retrying".
  Result<void, RestClientError> wait_for_server() const;

  // The URL of an API path: the base URL, then "api", "0" and `segments` (append_segment).
  std::string api_url(std::initializer_list<std::string_view> segments) const;
  // One exchange with the client's headers (the JSON list when the request has a body); a
  // status from 400 to 599 is a status error.
  Result<HttpResponse, RequestError> send_checked(HttpRequest request) const;

  const transform::Url& baseurl() const { return baseurl_; }
  const std::string& name() const { return name_; }
  // The computer's host name, read at construction.
  const std::string& hostname() const { return hostname_; }
  // "QxClient(baseurl=Url { scheme: \"http\", …, host: Some(Ipv4(127.0.0.1)), port:
  // Some(5600), path: \"/\", … })"
  std::string debug() const;

 private:
  RestClient(transform::Url baseurl, std::string name, std::string hostname, ApiHeaders headers,
             SingleInstance lock);

  // Constant after construction. The lock is declared first so that it is released last.
  SingleInstance lock_;
  transform::Url baseurl_;
  std::string base_text_;  // the origin, without the path's "/"
  std::string name_;
  std::string hostname_;
  ApiHeaders headers_;
  std::unique_ptr<HandlePool> pool_;  // thread-safe
};

// "{name}-at-{host}-on-{port}", with "localhost" in any letter case written "127.0.0.1".
std::string lock_name(std::string_view name, std::string_view host, uint16_t port);

}  // namespace qx::client
