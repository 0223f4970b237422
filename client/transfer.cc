/*
 * Runs blocking HTTP exchanges over libcurl and sorts their outcomes into responses and
 * RequestErrors. A request enters through HandlePool, which lends an idle or new EasyHandle; the
 * handle resets itself, sets its options, runs the transfer and collects the body. An HTTP error
 * status is still a response at this level, and check_status turns it into an error for callers
 * that want one. Header lists are built beforehand by ApiHeaders and only pointed to by a request,
 * so they must outlive the exchange.
 */
#include "client/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <utility>

namespace qx::client {
namespace {

// libcurl calls this once per piece of body, so it appends. Returning any count other than the one
// received would make libcurl abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

bool is_builder_code(CURLcode code) {
  return code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL ||
         code == CURLE_BAD_FUNCTION_ARGUMENT || code == CURLE_NOT_BUILT_IN ||
         code == CURLE_FAILED_INIT || code == CURLE_OUT_OF_MEMORY;
}

bool is_connect_code(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
         code == CURLE_COULDNT_RESOLVE_PROXY;
}

// The failure of a transfer; `answered` when the status line had come.
RequestError transfer_error(CURLcode code, const char* detail, std::string url, bool answered) {
  // The order of the tests matters: builder codes win even when a status had come. The time-out
  // flag is set apart from the kind, so a 200 whose body then times out becomes kDecode with both
  // timeout and body_read set.
  RequestError e;
  e.url = std::move(url);
  // The error buffer holds the more specific text, but libcurl may leave it empty; the generic
  // text for the code stands in then.
  e.cause = *detail != '\0' ? detail : curl_easy_strerror(code);
  e.timeout = code == CURLE_OPERATION_TIMEDOUT;
  if (is_builder_code(code)) {
    e.kind = RequestErrorKind::kBuilder;
  } else if (code == CURLE_TOO_MANY_REDIRECTS) {
    e.kind = RequestErrorKind::kRedirect;
  } else if (answered) {
    e.kind = RequestErrorKind::kDecode;
    e.body_read = true;
  } else {
    e.kind = RequestErrorKind::kRequest;
    e.connect = is_connect_code(code);
  }
  return e;
}

}  // namespace

CurlGlobal::CurlGlobal() : ok_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
CurlGlobal::~CurlGlobal() {
  // Cleanup must pair with a successful init, so a failed one is not undone.
  if (ok_) curl_global_cleanup();
}

bool valid_header_value(std::string_view value) {
  for (char c : value) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
    // 0x20 test.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte == 0x7F)) return false;
  }
  return true;
}

HeaderList::~HeaderList() { curl_slist_free_all(list_); }
// The source is left with a null list, which curl_slist_free_all accepts, so the lines are freed
// once.
HeaderList::HeaderList(HeaderList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
HeaderList& HeaderList::operator=(HeaderList&& other) noexcept {
  if (this != &other) {
    curl_slist_free_all(list_);
    list_ = std::exchange(other.list_, nullptr);
  }
  return *this;
}

bool HeaderList::append(std::string_view line) {
  std::string text(line);
  // Returns the head of the list, or null on failure with the old list untouched; list_ is
  // therefore replaced only after the check and stays owned either way.
  curl_slist* grown = curl_slist_append(list_, text.c_str());
  if (grown == nullptr) return false;
  list_ = grown;
  return true;
}

std::optional<ApiHeaders> ApiHeaders::create(std::optional<std::string_view> api_key) {
  std::string authorization;
  if (api_key) {
    authorization = "Authorization: Bearer ";
    authorization += *api_key;
    // A line break inside the key would end the header line and start another, so such a key is
    // refused before any list is built.
    if (!valid_header_value(*api_key)) return std::nullopt;
  }
  ApiHeaders out;
  for (HeaderList* list : {&out.plain, &out.json}) {
    if (!list->append("Expect:")) return std::nullopt;
    if (api_key && !list->append(authorization)) return std::nullopt;
  }
  if (!out.json.append("Content-Type: application/json")) return std::nullopt;
  return out;
}

Result<EasyHandle, RequestError> EasyHandle::create() {
  CURL* handle = curl_easy_init();
  if (handle == nullptr) {
    RequestError e;
    e.kind = RequestErrorKind::kBuilder;
    e.cause = "curl_easy_init failed";
    return Err(std::move(e));
  }
  return EasyHandle(handle);
}

EasyHandle::~EasyHandle() {
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
}
EasyHandle::EasyHandle(EasyHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}
EasyHandle& EasyHandle::operator=(EasyHandle&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Result<HttpResponse, RequestError> EasyHandle::perform(const HttpRequest& request) {
  // A reset clears the previous exchange's options but keeps the live connections.
  curl_easy_reset(handle_);
  HttpResponse response;
  // Zeroed so that transfer_error can tell an unused buffer from a filled one.
  char detail[CURL_ERROR_SIZE] = {};
  CURL* h = handle_;
  // Keeps libcurl from using signals for time-outs, which would be unsuitable with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  // data() serves as a C string here only because kNoProxy views a whole literal with its
  // terminating zero.
  curl_easy_setopt(h, CURLOPT_NOPROXY, kNoProxy.data());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  // libcurl reads 0 as "no time-out": a time-out that has run out is the shortest one instead.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(request.timeout.count())));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  if (request.headers != nullptr) {
    // libcurl keeps the pointer and does not copy the list.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, request.headers->get());
  }
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The body is not copied either. Its size is given separately, so it may contain zero bytes
    // and needs no terminator.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    const std::string method(request.method);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());  // libcurl copies strings
  }
  if (curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
    return Err(transfer_error(CURLE_URL_MALFORMAT, detail, request.url, false));
  }
  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  // Stays 0 when no status line arrived, which is how the failure path below knows whether the
  // server answered.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &response.connects);
  response.status = static_cast<int>(status);
  if (code != CURLE_OK) {
    // A status error wins over a body that broke off, as the status came first.
    if (status >= 400 && status <= 599) return response;
    return Err(transfer_error(code, detail, request.url, status != 0));
  }
  return response;
}

Result<HttpResponse, RequestError> HandlePool::perform(const HttpRequest& request) {
  std::optional<EasyHandle> handle;
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      // Takes the handle returned last, whose connection has had the least time to go stale. The
      // moved-from entry holds null, so pop_back cleans up nothing.
      handle.emplace(std::move(idle_.back()));
      idle_.pop_back();
    }
  }
  if (!handle) {
    auto made = EasyHandle::create();
    if (!made) {
      made.error().url = request.url;
      return Err(std::move(made.error()));
    }
    handle.emplace(std::move(*made));
  }
  // Runs without the mutex, so exchanges on different threads do not wait for each other.
  auto response = handle->perform(request);
  MutexLock lock(mu_);
  // max_idle_ limits the handles kept, not those in use: with 16 and 20 exchanges at once, 20
  // handles exist and up to 16 are kept. A surplus handle is destroyed after the lock is released,
  // as locals go in reverse order.
  if (idle_.size() < max_idle_) idle_.push_back(std::move(*handle));
  return response;
}

Result<HttpResponse, RequestError> check_status(Result<HttpResponse, RequestError> response,
                                                const std::string& url) {
  // Transfer errors pass through unchanged, and so does a 304; a 404 becomes a status error.
  if (response && response->status >= 400 && response->status <= 599) {
    return Err(RequestError::status_error(response->status, url));
  }
  return response;
}

}  // namespace qx::client
