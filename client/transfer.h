// The libcurl layer shared by the system's HTTP clients (the sync program's REST client and
// the notifier's): process-wide initialisation, owned easy handles with the standard options,
// header lists holding the bearer key, a pool of kept-alive handles and the mapping of libcurl
// and HTTP failures to RequestError. Every transfer is a blocking exchange on the calling
// thread; libcurl starts no thread and raises no signal here.
//
// Standard options of every transfer: CURLOPT_NOSIGNAL; no redirects followed; never verbose;
// CURLOPT_NOPROXY "localhost,127.0.0.0/8,::1" (loopback traffic and its bearer key never go to
// a proxy named by http_proxy or ALL_PROXY); the request's own time-out for the whole exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/request_error.h"
#include "platform/mutex.h"
#include "platform/result.h"

typedef void CURL;
struct curl_slist;

namespace qx::client {

inline constexpr std::string_view kNoProxy = "localhost,127.0.0.0/8,::1";

// curl_global_init for the life of the object. `main` makes one before any thread starts
// (libcurl's initialisation is not thread-safe); ok() tells whether it worked.
class CurlGlobal {
 public:
  CurlGlobal();
  ~CurlGlobal();
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Whether every byte of `value` may stand in an HTTP header value: a tab, or at least 0x20 and
// not 0x7F (bytes from 0x80 up are allowed).
bool valid_header_value(std::string_view value);

// An owned curl_slist of header lines. Move-only.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList();
  HeaderList(HeaderList&& other) noexcept;
  HeaderList& operator=(HeaderList&& other) noexcept;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // Adds "Name: value" (libcurl copies it). False when out of memory.
  bool append(std::string_view line);
  const curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The header lists of the system's JSON APIs: each holds an empty "Expect:" (so that libcurl
// does not wait for a 100 Continue before a large body) and, when a key is given,
// "Authorization: Bearer {key}"; `json` adds "Content-Type: application/json" for requests
// with a body. The key lives nowhere else.
struct ApiHeaders {
  HeaderList plain;
  HeaderList json;

  // Nothing when the key holds a byte that a header value may not hold (valid_header_value)
  // or memory ran out.
  static std::optional<ApiHeaders> create(std::optional<std::string_view> api_key);
};

struct HttpRequest {
  std::string_view method = "GET";  // "GET", "POST" or "DELETE"
  std::string url;
  std::string_view body;                       // sent with POST; must outlive the exchange
  std::chrono::milliseconds timeout{120'000};  // the whole exchange; 0 or less: 1 ms
  const HeaderList* headers = nullptr;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  long connects = 0;  // connections this exchange opened (CURLINFO_NUM_CONNECTS)
};

// An owned easy handle. Move-only; one exchange at a time.
class EasyHandle {
 public:
  // Errors: kBuilder when libcurl cannot make a handle.
  static Result<EasyHandle, RequestError> create();
  ~EasyHandle();
  EasyHandle(EasyHandle&& other) noexcept;
  EasyHandle& operator=(EasyHandle&& other) noexcept;
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  // One exchange with the standard options; the connection stays open for the next one.
  // Any answer is a response, whatever its status. Errors: kBuilder (a request that libcurl
  // refuses), kRequest (no answer: connection refused or broken, time-out; is_connect and
  // is_timeout tell), kDecode with body_read (the status came but the body did not).
  Result<HttpResponse, RequestError> perform(const HttpRequest& request);

 private:
  explicit EasyHandle(CURL* handle) : handle_(handle) {}
  CURL* handle_;
};

// Idle easy handles shared by the threads of one client, so that kept-alive connections are
// reused; a thread takes one for one exchange and gives it back. Thread-safe.
class HandlePool {
 public:
  explicit HandlePool(std::size_t max_idle = 16) : max_idle_(max_idle) {}

  // perform() on a pooled handle (a new one when none is idle).
  Result<HttpResponse, RequestError> perform(const HttpRequest& request);

 private:
  std::size_t max_idle_;  // Constant after construction
  Mutex mu_;
  std::vector<EasyHandle> idle_ QX_GUARDED_BY(mu_);
};

// The answer as it is when its status is below 400 or above 599; a status error with the
// request's URL for 400 to 599 (the body, the server's message, is dropped).
Result<HttpResponse, RequestError> check_status(Result<HttpResponse, RequestError> response,
                                                const std::string& url);

}  // namespace qx::client
