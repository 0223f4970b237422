/*
 * Decodes a posted notification, checks it and puts it on the notification queue, answering with
 * an HTTP status and a short text. handle_notify_body runs the steps in order: encoding, JSON,
 * presence of the queue, room in the queue, sending. The first step that fails decides the answer,
 * and its detail goes to the log only. The small header and target helpers are pure functions that
 * work on the text they are given.
 */
#include "notify/endpoint.h"

#include <fmt/format.h>

#include "models/json/messages.h"
#include "models/json/reader.h"
#include "models/json/utf8.h"
#include "notify/logging.h"
#include "platform/log.h"

namespace qx::notify {
namespace {

namespace json = models::json;
using json::Reader;

constexpr size_t kLogFieldLimit = 200;

// The values index kNames and are also the positions in the array form, so both orders must match.
// kOther doubles as the number of named fields.
enum Field { kTitle, kMessage, kSender, kOther };
constexpr std::string_view kNames[] = {"title", "message", "sender"};

Field field_of(std::string_view key) {
  if (key == "watcher") return kSender;
  for (int i = 0; i < kOther; ++i) {
    if (key == kNames[i]) return static_cast<Field>(i);
  }
  return kOther;
}

bool read_field(Reader& r, Field field, NotificationRequest& out) {
  switch (field) {
    case kTitle:
      return r.read_string(out.title);
    case kMessage:
      return r.read_string(out.message);
    case kSender: {
      bool is_null = false;
      if (!r.read_null(is_null)) return false;
      // A null sender stays unset, exactly as if the key were absent.
      if (is_null) return true;
      out.sender.emplace();
      return r.read_string(*out.sender);
    }
    case kOther:
      break;
  }
  // The value of an unknown key still has to be consumed, or the reader would not reach the next
  // key.
  return r.skip_value();
}

bool read_request_field(Reader& r, size_t field, NotificationRequest& out) {
  return read_field(r, static_cast<Field>(field), out);
}

bool read_map(Reader& r, NotificationRequest& out) {
  return json::read_record_map(
      r, kNames, kSender, out,
      [](std::string_view key) { return static_cast<size_t>(field_of(key)); }, read_request_field);
}

bool read_seq(Reader& r, NotificationRequest& out) {
  return json::read_record_seq(r, kOther, "struct NotificationRequest with 3 elements", out,
                               read_request_field);
}

}  // namespace

Result<NotificationRequest, models::DecodeError> read_notification_request(std::string_view text) {
  return json::read_document<NotificationRequest>(text, [](Reader& r, NotificationRequest& out) {
    return json::read_struct(r, "struct NotificationRequest", out, read_map, read_seq);
  });
}

// Without a "?" find returns npos, and substr then keeps the whole target.
std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

bool local_host_header(std::string_view host) {
  // "localhost:8080" is cut to "localhost". The comparison is exact, so "Localhost" and an empty
  // header do not match.
  std::string_view name = host.substr(0, host.find(':'));
  return name == "127.0.0.1" || name == "localhost";
}

bool web_origin(std::string_view origin) {
  return origin.starts_with("http:") || origin.starts_with("https:") || origin == "null";
}

std::string log_safe(std::string_view text) {
  std::string out;
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative, count
  // as below 0x20 and be escaped, which would garble non-ASCII text.
  for (unsigned char c : text) {
    std::string piece;
    if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      piece = fmt::format("\\x{:02x}", c);
    } else {
      piece.assign(1, static_cast<char>(c));
    }
    // Tests the whole piece, so an escape is never split: at 198 bytes a four-byte "\x1b" no
    // longer fits and the text ends there.
    if (out.size() + piece.size() > kLogFieldLimit) break;
    out += piece;
  }
  // Never end inside a multi-byte character.
  while (!out.empty() && !json::is_valid_utf8(out)) out.pop_back();
  return out;
}

EndpointAnswer handle_notify_body(std::string_view body, NotificationQueue* queue) {
  if (!json::is_valid_utf8(body)) {
    log::warn(kNotifyTarget, "Failed to read request body: {}",
              "stream did not contain valid UTF-8");
    return {400, "Failed to read body"};
  }
  auto request = read_notification_request(body);
  if (!request) {
    log::warn(kNotifyTarget, "Invalid JSON in request body: {}", log_safe(request.error().message));
    return {400, "Invalid JSON"};
  }
  // Log copies of sender and title are made before the request's strings are moved into the
  // message. The queue receives the unescaped originals.
  const std::string sender = log_safe(request->sender.value_or("unknown"));
  if (queue == nullptr) {
    log::error(kNotifyTarget, "Notification queue not initialized");
    return {503, "Service Unavailable"};
  }
  // With ten messages waiting, the next one is refused and the client may try again later.
  if (size_t waiting = queue->size(); waiting >= kMaxWaitingNotifications) {
    log::warn(kNotifyTarget, "Failed to queue HTTP notification: queue full (len: {}, sender: {})",
              waiting, sender);
    return {429, "Too Many Requests (Buffer Full)"};
  }
  const std::string title = log_safe(request->title);
  // A false result means the queue no longer takes messages, so the client gets the same answer as
  // when there is no queue.
  if (!queue->send(NotificationMessage{NotificationKind::kExternal, std::move(request->title),
                                       std::move(request->message), std::move(request->sender)})) {
    log::error(kNotifyTarget,
               "Failed to queue HTTP notification: channel disconnected (sender: {})", sender);
    return {503, "Service Unavailable"};
  }
  log::info(kNotifyTarget, "Successfully queued HTTP notification request from \"{}\": {}", sender,
            title);
  return {200, "OK"};
}

}  // namespace qx::notify
