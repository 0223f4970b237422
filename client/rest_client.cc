/*
 * Turns each API call into one HTTP exchange: build the URL with api_url, add query pairs, send
 * through send_checked, then decode the body or drop it. send_checked is the common path where
 * headers are chosen and error statuses become RequestErrors, so the calls themselves only pass
 * errors on. Construction checks its input first and takes the single-instance lock last.
 * wait_for_server is the one loop here, built on the same exchange with short time-outs.
 */
#include "client/rest_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "client/api_url.h"
#include "models/json/messages.h"
#include "models/json/reader.h"
#include "platform/known_folders.h"

namespace qx::client {
namespace {

using models::Bucket;
using models::Event;
using models::Info;
using models::Instant;

// Folds ASCII letters only, whatever the locale. The sizes are compared first because std::equal
// is given no end for b and would read past a shorter one.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Reads an answer's body with `read`; a reader error is a decode error with its message.
template <class T, class Read>
Result<T, RequestError> decode(const HttpResponse& response, const std::string& url, Read read) {
  // Only the reader's message is kept as the cause. The error has body_read false, so
  // wait_for_server gives up on it instead of retrying.
  auto value = read(response.body);
  if (!value) return Err(RequestError::decode_error(url, value.error().message));
  return std::move(*value);
}

// Gives the integer reader the same shape as Info::deserialize, text in and Result out, so that
// decode can take it.
Result<int64_t, models::DecodeError> read_count(std::string_view text) {
  return models::json::read_document<int64_t>(
      text, [](models::json::Reader& r, int64_t& out) { return r.read_i64(out); });
}

// An absent bound adds no pair, so with neither given the URL stays without a "?".
void append_time_pairs(std::string& url, const std::optional<Instant>& start,
                       const std::optional<Instant>& end) {
  if (start) append_query_pair(url, "start", time_param(*start));
  if (end) append_query_pair(url, "end", time_param(*end));
}

// The host part of the URL's debug form.
std::string host_debug(const std::optional<std::string>& host) {
  if (!host) return "None";
  const std::string& h = *host;
  // Drops the brackets that mark an IPv6 host in a URL: "[::1]" has 5 characters, and substr(1, 3)
  // leaves "::1".
  if (!h.empty() && h.front() == '[') return "Some(Ipv6(" + h.substr(1, h.size() - 2) + "))";
  // Digits and dots alone count as IPv4, with no check of the number of parts. An empty host is
  // excluded, because all_of is true for an empty range, and is printed as a Domain.
  const bool ipv4 = !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.';
  });
  if (ipv4) return "Some(Ipv4(" + h + "))";
  return "Some(Domain(" + models::json::debug_quote(h) + "))";
}

}  // namespace

std::string RestClientError::text() const {
  // One overload for each alternative of Source; an alternative added there without a matching
  // overload here does not compile.
  struct Visitor {
    std::string operator()(const std::string& message) const { return message; }
    std::string operator()(transform::UrlError e) const { return std::string(url_error_text(e)); }
    std::string operator()(HeaderValueError) const { return "failed to parse header value"; }
    std::string operator()(const RequestError& e) const { return e.text(); }
    std::string operator()(const SingleInstanceError& e) const { return e.text(); }
  };
  return std::visit(Visitor{}, source_);
}

std::string lock_name(std::string_view name, std::string_view host, uint16_t port) {
  return fmt::format("{}-at-{}-on-{}", name, ascii_iequals(host, "localhost") ? "127.0.0.1" : host,
                     port);
}

// Members are initialized in the order of their declaration, not of this list. origin reads the
// member baseurl_, not the parameter already moved from, so baseurl_ must stay declared before
// base_text_.
RestClient::RestClient(transform::Url baseurl, std::string name, std::string hostname,
                       ApiHeaders headers, SingleInstance lock)
    : lock_(std::move(lock)),
      baseurl_(std::move(baseurl)),
      base_text_(origin(baseurl_)),
      name_(std::move(name)),
      hostname_(std::move(hostname)),
      headers_(std::move(headers)),
      pool_(std::make_unique<HandlePool>()) {}

Result<RestClient, RestClientError> RestClient::create(std::string_view host, uint16_t port,
                                                       std::string_view name,
                                                       std::optional<std::string> api_key) {
  return with_scheme("http", host, port, name, std::move(api_key));
}

Result<RestClient, RestClientError> RestClient::with_scheme(std::string_view scheme,
                                                            std::string_view host, uint16_t port,
                                                            std::string_view name,
                                                            std::optional<std::string> api_key) {
  // The comparison is exact, so "HTTP" is refused.
  if (scheme != "http" && scheme != "https") {
    return Err(RestClientError(
        fmt::format("Unsupported protocol {}, expected \"http\" or \"https\"", scheme)));
  }
  auto baseurl = parse_base_url(scheme, host, port);
  if (!baseurl) return Err(RestClientError(baseurl.error()));
  std::string hostname = platform::host_name();
  std::optional<std::string_view> key;
  // The view points into api_key, which must therefore stay alive and unmoved until the headers
  // are built.
  if (api_key) key = *api_key;
  auto headers = ApiHeaders::create(key);
  if (!headers) return Err(RestClientError(HeaderValueError{}));
  // The last step that can fail, so a bad scheme, host or key never takes the lock. On success the
  // lock moves into the client.
  auto lock = SingleInstance::create(lock_name(name, host, port));
  if (!lock) return Err(RestClientError(lock.error()));
  return RestClient(std::move(*baseurl), std::string(name), std::move(hostname),
                    std::move(*headers), std::move(*lock));
}

std::string RestClient::api_url(std::initializer_list<std::string_view> segments) const {
  std::string url = base_text_;
  append_segment(url, "api");
  append_segment(url, "0");
  for (std::string_view segment : segments) append_segment(url, segment);
  return url;
}

Result<HttpResponse, RequestError> RestClient::send_checked(HttpRequest request) const {
  // The request is this method's own copy, so the caller's is left unchanged. The pointer leads
  // into this client's headers and is set anew for each exchange, so it stays right after the
  // client has been moved. Any method but "POST", DELETE included, gets the plain list.
  request.headers = request.method == "POST" ? &headers_.json : &headers_.plain;
  return check_status(pool_->perform(request), request.url);
}

Result<Info, RequestError> RestClient::get_info() const {
  HttpRequest request;
  request.url = api_url({"info"});
  auto response = send_checked(request);
  if (!response) return Err(std::move(response.error()));
  return decode<Info>(*response, request.url, Info::deserialize);
}

Result<std::map<std::string, Bucket>, RequestError> RestClient::get_buckets() const {
  HttpRequest request;
  // The empty last segment writes the trailing slash of "/api/0/buckets/".
  request.url = api_url({"buckets", ""});
  auto response = send_checked(request);
  if (!response) return Err(std::move(response.error()));
  return decode<std::map<std::string, Bucket>>(*response, request.url,
                                               models::deserialize_bucket_map);
}

Result<Bucket, RequestError> RestClient::get_bucket(std::string_view bucket_id) const {
  HttpRequest request;
  request.url = api_url({"buckets", bucket_id});
  auto response = send_checked(request);
  if (!response) return Err(std::move(response.error()));
  return decode<Bucket>(*response, request.url, Bucket::deserialize);
}

Result<void, RequestError> RestClient::create_bucket(const Bucket& bucket) const {
  const std::string body = bucket.serialize();
  HttpRequest request;
  request.method = "POST";
  request.url = api_url({"buckets", bucket.id});
  request.body = body;
  auto response = send_checked(request);
  if (!response) return Err(std::move(response.error()));
  // The body of a successful answer is not looked at; the status alone decides.
  return {};
}

Result<std::vector<Event>, RequestError> RestClient::get_events(
    std::string_view bucket_id, std::optional<Instant> start, std::optional<Instant> end,
    std::optional<uint64_t> limit) const {
  HttpRequest request;
  request.url = api_url({"buckets", bucket_id, "events"});
  // The time bounds go first and the limit last; with only a limit of 10 the query is "?limit=10".
  append_time_pairs(request.url, start, end);
  if (limit) append_query_pair(request.url, "limit", std::to_string(*limit));
  auto response = send_checked(request);
  if (!response) return Err(std::move(response.error()));
  return decode<std::vector<Event>>(*response, request.url, models::deserialize_event_list);
}

Result<void, RequestError> RestClient::insert_events(std::string_view bucket_id,
                                                     const std::vector<Event>& events) const {
  std::string body;
  // An empty list gets no shortcut: the request is sent all the same.
  models::serialize_event_list(events, body);
  HttpRequest request;
  request.method = "POST";
  request.url = api_url({"buckets", bucket_id, "events"});
  request.body = body;
  auto response = send_checked(request);
  if (!response) return Err(std::move(response.error()));
  return {};
}

Result<void, RequestError> RestClient::heartbeat(std::string_view bucket_id, const Event& event,
                                                 double pulsetime) const {
  const std::string body = event.serialize();
  HttpRequest request;
  request.method = "POST";
  request.url = api_url({"buckets", bucket_id, "heartbeat"});
  // The pair follows the last segment, so a pulse time of 60 ends the URL in
  // "/heartbeat?pulsetime=60".
  append_query_pair(request.url, "pulsetime", pulsetime_param(pulsetime));
  request.body = body;
  auto response = send_checked(request);
  if (!response) return Err(std::move(response.error()));
  return {};
}

Result<void, RequestError> RestClient::delete_event(std::string_view bucket_id,
                                                    int64_t event_id) const {
  HttpRequest request;
  request.method = "DELETE";
  // The text from to_string is a temporary seen through a string_view. It lives until the end of
  // this statement, and api_url has copied it into its own string by then.
  request.url = api_url({"buckets", bucket_id, "events", std::to_string(event_id)});
  auto response = send_checked(request);
  if (!response) return Err(std::move(response.error()));
  return {};
}

Result<int64_t, RequestError> RestClient::get_event_count(std::string_view bucket_id,
                                                          std::optional<Instant> start,
                                                          std::optional<Instant> end) const {
  HttpRequest request;
  request.url = api_url({"buckets", bucket_id, "events", "count"});
  append_time_pairs(request.url, start, end);
  auto response = send_checked(request);
  if (!response) return Err(std::move(response.error()));
  return decode<int64_t>(*response, request.url, read_count);
}

Result<void, RestClientError> RestClient::wait_for_server() const {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kWaitBound;
  // Measured afresh at each use, since a send or a sleep may have taken time. The cast cuts toward
  // zero, so less than one millisecond counts as nothing left.
  auto left = [&] { return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()); };
  milliseconds pause(100);
  // One request serves all attempts; only its time-out changes between them.
  HttpRequest request;
  request.url = api_url({"info"});
  for (;;) {
    if (left() <= milliseconds(0)) break;
    // A pause of 100 ms gives a time-out of 500 ms and a pause of 1000 ms gives 1000, but with 300
    // ms left it is 300, so that an attempt does not run past the deadline.
    request.timeout = std::min(std::max(pause, milliseconds(500)), left());
    auto response = send_checked(request);
    if (response) {
      auto info = decode<Info>(*response, request.url, Info::deserialize);
      if (info) return {};
      return Err(RestClientError(std::move(info.error())));
    }
    const RequestError& e = response.error();
    // These failures are what a server still starting up can cause. Other kinds, such as a status
    // error, would not go away by waiting and are returned at once.
    const bool retry = e.kind == RequestErrorKind::kRequest ||
                       (e.kind == RequestErrorKind::kDecode && e.body_read);
    if (!retry) return Err(RestClientError(e));
    // With refusals that come back at once, attempts start at about 0, 100, 300, 700 and 1500 ms,
    // then every second up to 9500. The last sleep is cut to the 500 ms left, and the check at the
    // top of the loop ends the wait.
    const milliseconds sleep = std::min(pause, left());
    if (sleep <= milliseconds(0)) break;
    std::this_thread::sleep_for(sleep);
    pause = std::min(pause * 2, milliseconds(1000));
  }
  // Both breaks lead here. The last request error is not kept: the result holds a plain message,
  // so its request_error() is null.
  return Err(RestClientError(fmt::format("Server at {} not responding after {} seconds of retrying",
                                         base_text_, kWaitBound.count())));
}

std::string RestClient::debug() const {
  std::string out = "QxClient(baseurl=Url { scheme: ";
  out += models::json::debug_quote(baseurl_.scheme);
  // These fields are fixed text because the base URL is formed from a scheme, a host and a port
  // alone; the rest is read from the parsed URL.
  out += ", cannot_be_a_base: false, username: \"\", password: None, host: ";
  out += host_debug(baseurl_.host);
  out += ", port: ";
  out += baseurl_.port ? fmt::format("Some({})", *baseurl_.port) : "None";
  out += ", path: " + models::json::debug_quote(baseurl_.path);
  out += ", query: None, fragment: None })";
  return out;
}

}  // namespace qx::client
