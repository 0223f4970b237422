/*
 * Talks to the local server over HTTP. create checks the address, builds the headers and takes the
 * instance lock; after that each request method composes a URL and, for a POST, a JSON body, runs
 * them through exchange and passes an error on unchanged. exchange turns a refused status into an
 * error carrying the server's message, and decoded turns an unreadable body into one that holds
 * the URL.
 */
#include "notify/client/notify_client.h"

#include <fmt/format.h>

#include "client/api_url.h"
#include "models/bucket.h"
#include "models/json/event_writer.h"
#include "models/json/reader.h"
#include "models/json/writer.h"
#include "models/time_text.h"
#include "platform/known_folders.h"

namespace qx::notify::client {
namespace {

namespace json = models::json;
using models::Json;
using qx::client::HttpResponse;

constexpr std::string_view kHost = "127.0.0.1";

// The server's "message" of an error answer, else the body as it is (cut when long).
std::string server_message(const std::string& body) {
  // A body that is not JSON, or has no string under "message", falls through to the raw text
  // below.
  auto value =
      json::read_document<Json>(body, [](json::Reader& r, Json& out) { return r.read_value(out); });
  if (value && value->is_object()) {
    auto it = value->find("message");
    if (it != value->end() && it->is_string()) return it->get<std::string>();
  }
  // The length is in bytes: a body of 200 is kept whole, one of 201 is cut to 200 and marked with
  // the ellipsis.
  return body.size() > 200 ? body.substr(0, 200) + "…" : body;
}

// Gives a reader's failure the URL it lacks, so callers see one error type for transport, status
// and decoding.
template <class T>
Result<T, RequestError> decoded(Result<T, models::DecodeError> value, const std::string& url) {
  if (!value) return Err(RequestError::decode_error(url, value.error().message));
  return std::move(*value);
}

}  // namespace

std::string error_text(const RequestError& error) {
  std::string text = error.text();
  if (!error.cause.empty()) {
    text += ": ";
    text += error.cause;
  }
  return text;
}

Result<NotifyClient, NotifyClientError> NotifyClient::create(uint16_t port, std::string_view name,
                                                             std::chrono::milliseconds timeout) {
  std::string baseurl = fmt::format("http://{}:{}", kHost, port);
  // Parsed just to catch an address that cannot be used; the result is dropped and the requests
  // build on `baseurl`.
  if (auto parsed = qx::client::parse_base_url("http", kHost, port); !parsed) {
    return Err(
        NotifyClientError{std::nullopt, std::string(qx::client::url_error_text(parsed.error()))});
  }
  std::string hostname = platform::host_name();
  auto headers = qx::client::ApiHeaders::create(std::nullopt);
  if (!headers) return Err(NotifyClientError{std::nullopt, "Failed to build the HTTP headers"});
  // The lock comes last, so the failures above return without having held it. The port is part of
  // its name, so clients of ports 5600 and 5666 can run side by side.
  auto lock = qx::client::SingleInstance::create(fmt::format("{}-at-{}-on-{}", name, kHost, port));
  if (!lock) return Err(NotifyClientError{lock.error(), lock.error().text()});
  return NotifyClient(std::move(baseurl), std::string(name), std::move(hostname), timeout,
                      std::move(*headers), std::move(*lock));
}

Result<HttpResponse, RequestError> NotifyClient::exchange(std::string_view method, std::string url,
                                                          std::string_view body,
                                                          bool accept_not_modified) const {
  auto handle = qx::client::EasyHandle::create();
  if (!handle) return Err(handle.error());
  qx::client::HttpRequest request;
  request.method = method;
  request.url = url;
  request.body = body;
  request.timeout = timeout_;
  // The header list belongs to this client and is lent by pointer for the transfer; POST bodies
  // are JSON and take the matching list.
  request.headers = method == "POST" ? &headers_.json : &headers_.plain;
  auto response = handle->perform(request);
  if (!response) return Err(response.error());
  int status = response->status;
  // So 204 passes and 404 fails, while 304 depends on the caller.
  if ((status >= 200 && status < 300) || (accept_not_modified && status == 304)) return response;
  RequestError error = RequestError::status_error(status, std::move(url));
  error.cause = server_message(response->body);
  return Err(std::move(error));
}

Result<Info, RequestError> NotifyClient::get_info() const {
  std::string url = baseurl_ + "/api/0/info";
  // The URL is copied into the call because decoded needs it afterwards; create_bucket and
  // heartbeat decode no answer and move theirs.
  auto response = exchange("GET", url, {});
  if (!response) return Err(response.error());
  return decoded(read_info(response->body), url);
}

Result<Json, RequestError> NotifyClient::get_setting(std::string_view key) const {
  std::string url = baseurl_ + "/api/0/settings";
  qx::client::append_segment(url, key);
  auto response = exchange("GET", url, {});
  if (!response) return Err(response.error());
  return decoded(json::read_document<Json>(
                     response->body, [](json::Reader& r, Json& out) { return r.read_value(out); }),
                 url);
}

Result<std::vector<Json>, RequestError> NotifyClient::query(
    std::string_view query_text, const std::vector<Period>& periods) const {
  std::string body = "{\"query\":[";
  size_t start = 0;
  while (true) {
    size_t end = query_text.find('\n', start);
    // On the last line `end` is npos, and substr clamps the oversized count to the rest of the
    // text. "a;\nb" becomes ["a;","b"], a final line feed adds an empty string, and an empty text
    // gives [""].
    json::write_string(body, query_text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    body += ',';
    start = end + 1;
  }
  body += "],\"timeperiods\":[";
  for (size_t i = 0; i < periods.size(); ++i) {
    if (i > 0) body += ',';
    body += '"';
    models::write_time_offset(periods[i].first, body);
    body += '/';
    models::write_time_offset(periods[i].second, body);
    body += '"';
  }
  body += "]}";
  std::string url = baseurl_ + "/api/0/query";
  auto response = exchange("POST", url, body);
  if (!response) return Err(response.error());
  return decoded(json::read_document<std::vector<Json>>(
                     response->body,
                     [](json::Reader& r, std::vector<Json>& out) {
                       return json::read_list(
                           r, out, [](json::Reader& r, Json& v) { return r.read_value(v); });
                     }),
                 url);
}

Result<void, RequestError> NotifyClient::create_bucket(std::string_view bucket_id,
                                                       std::string_view bucket_type) const {
  models::Bucket bucket;
  bucket.id = bucket_id;
  bucket._type = bucket_type;
  // The bucket is registered under the name and host name fixed when this client was created.
  bucket.client = name_;
  bucket.hostname = hostname_;
  std::string body = bucket.serialize();
  std::string url = baseurl_ + "/api/0/buckets";
  qx::client::append_segment(url, bucket_id);
  auto response = exchange("POST", std::move(url), body, true);
  if (!response) return Err(response.error());
  return {};
}

Result<void, RequestError> NotifyClient::heartbeat(std::string_view bucket_id,
                                                   const models::Event& event,
                                                   double pulsetime) const {
  std::string body;
  json::write_event(body, event);
  std::string url = baseurl_ + "/api/0/buckets";
  qx::client::append_segment(url, bucket_id);
  // The id is already encoded as one segment, so a slash inside it cannot change the path; the
  // query pair has to follow the whole path.
  url += "/heartbeat";
  qx::client::append_query_pair(url, "pulsetime", qx::client::pulsetime_param(pulsetime));
  auto response = exchange("POST", std::move(url), body);
  if (!response) return Err(response.error());
  return {};
}

}  // namespace qx::notify::client
