/*
 * Request accessors that split the stored target on demand, while the decoded segments are
 * computed once and renewed on a reroute.
 */
#include "server/http/request.h"

#include "server/http/uri.h"

namespace qx::server::http {

void JsonErrorSlot::put(std::string text) {
  MutexLock lock(mu_);
  text_ = std::move(text);
}

std::optional<std::string> JsonErrorSlot::take() {
  MutexLock lock(mu_);
  auto text = std::move(text_);
  // A moved-from optional still holds a value, so without the reset a second take() would not give
  // nullopt.
  text_.reset();
  return text;
}

// segments_ reads the member target_, which is declared, and so initialized, before it.
Request::Request(std::string method, std::string target, Headers headers, Body body)
    : method_(std::move(method)),
      target_(std::move(target)),
      segments_(path_segments(split_target(target_).first)),
      headers_(std::move(headers)),
      body_(std::move(body)) {}

std::string_view Request::path() const { return split_target(target_).first; }

std::optional<std::string_view> Request::query() const { return split_target(target_).second; }

void Request::reroute(std::string path) {
  method_ = "GET";
  target_ = std::move(path);
  segments_ = path_segments(target_);
}

}  // namespace qx::server::http
