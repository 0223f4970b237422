// Shared pieces of the client tests: libcurl's global set-up, canned answers of a server, and
// sample records.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "models/bucket.h"
#include "models/event.h"
#include "models/time_text.h"

namespace qx::client::test {

inline models::Event sample_event(int64_t seconds = 0) {
  models::Event e;
  e.timestamp = *models::Instant::from_unix(1714550400 + seconds, 250'000'000);
  e.duration = models::Span::from_nanos(1'500'000'000);
  e.data = models::Json{{"app", "editor"}};
  return e;
}

inline models::Bucket sample_bucket(std::string id) {
  models::Bucket b;
  b.id = std::move(id);
  b._type = "currentwindow";
  b.client = "qx-watcher-window";
  b.hostname = "host";
  return b;
}

inline const char* kInfoBody =
    R"({"hostname":"host","version":"v0.14.2","testing":true,"profile":"testing",)"
    R"("device_id":"dev-1"})";

// A route of the stub server answering `method path` with `status` and `body`.
inline nlohmann::json route(std::string method, std::string path, int status, std::string body) {
  return {{"method", std::move(method)},
          {"path", std::move(path)},
          {"answers", nlohmann::json::array({{{"status", status}, {"body", std::move(body)}}})}};
}

}  // namespace qx::client::test
