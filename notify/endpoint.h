// The local notify endpoint: other programs of this computer post {"title", "message",
// "sender"} to /notify on 127.0.0.1:http_port and the notification is queued with kind
// external. Guards against web pages (a foreign Host, a web Origin) and slow clients come first;
// then the request is handled on the endpoint's thread, one at a time, in arrival order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "models/json_value.h"
#include "notify/queue.h"
#include "platform/result.h"

namespace qx::notify {

struct NotificationRequest {
  std::string title;
  std::string message;
  std::optional<std::string> sender;  // also given as "watcher"
};

// The body as an object (keys in any order, others ignored) or as the array [title, message,
// sender]; the error is the JSON reader's message.
Result<NotificationRequest, models::DecodeError> read_notification_request(std::string_view text);

struct EndpointAnswer {
  unsigned status = 200;
  std::string body;
  friend bool operator==(const EndpointAnswer&, const EndpointAnswer&) = default;
};

inline constexpr size_t kMaxNotifyBody = 65'536;
inline constexpr size_t kMaxWaitingNotifications = 10;

// The path of a request target: the text before its first "?".
std::string_view target_path(std::string_view target);
// Whether a Host header names this computer's loopback ("127.0.0.1" or "localhost", with or
// without a port).
bool local_host_header(std::string_view host);
// Whether an Origin header comes from a web page ("http:", "https:" or "null").
bool web_origin(std::string_view origin);
// The text for a log line: control characters escaped, at most 200 bytes.
std::string log_safe(std::string_view text);

// Handles a POST to /notify whose body (cut at kMaxNotifyBody) is `body`: the answer, with the
// message put on `queue` (nullptr: not created yet) when accepted.
EndpointAnswer handle_notify_body(std::string_view body, NotificationQueue* queue);

// The endpoint's loop on 127.0.0.1:port (0: a free port), reporting the bound port to
// `listening`; `queue` gives the notification queue of each request (nullptr: none yet).
void serve_notify_endpoint(ShutdownChannel& shutdown, uint16_t port,
                           const std::function<NotificationQueue*()>& queue,
                           const std::function<void(uint16_t)>& listening);

// The thread body: listens on 127.0.0.1:port until `shutdown` delivers a signal or closes.
void http_notify_server(ShutdownChannel& shutdown, uint16_t port);

}  // namespace qx::notify
