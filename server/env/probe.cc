/*
 * Connects to an address, sends one small request and sorts whatever comes back into one of three
 * outcomes. probe_running_server runs the steps in order: parse, connect, set the time-outs,
 * write, read, classify. A failure up to connect_within means no answer; a later one means that
 * something else holds the port. The classification works on bytes alone, without a socket, and
 * turns them into valid UTF-8 before parsing or quoting them.
 */
#include "server/env/probe.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "models/json/messages.h"
#include "models/json/reader.h"
#include "models/json/utf8.h"
#include "platform/unique_fd.h"

namespace qx::server::env {
namespace {

namespace json = models::json;
using Clock = std::chrono::steady_clock;
using platform::IpAddress;
using Kind = ProbeOutcome::Kind;

// Splits the time into whole seconds and a rest, because tv_usec must stay below one million:
// 1,500,000 becomes 1 s and 500,000 µs.
bool set_timeout(int fd, int option, std::chrono::microseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1'000'000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "no time-out"
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// A connected socket, or -1 when no connection was made within the time-out.
platform::UniqueFd connect_within(const IpAddress& address, uint16_t port) {
  socklen_t len = 0;
  sockaddr_storage sa = address.socket_address(port, len);
  // Non-blocking from the start, so that connect returns at once and the poll below sets the limit
  // on the wait.
  platform::UniqueFd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fd;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    if (errno != EINPROGRESS) return platform::UniqueFd(-1);
    pollfd p{fd.get(), POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(kProbeConnectTimeout.count()));
    } while (n < 0 && errno == EINTR);
    // Being writable does not prove success: a refused connection also ends the poll, and SO_ERROR
    // holds the real result. On a time-out n is 0, which fails the first test.
    int err = 0;
    socklen_t err_len = sizeof err;
    if (n != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0)
      return platform::UniqueFd(-1);
  }
  // Back to blocking mode, because the socket time-outs limit only calls that block. Otherwise
  // recv would return EAGAIN at once and read_answer would spin until its deadline.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return platform::UniqueFd(-1);
  return fd;
}

bool write_request(int fd, std::string_view request) {
  while (!request.empty()) {
    // send may take only part of the text, so the loop drops what was accepted and sends the rest.
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // a time-out (EAGAIN) included
    }
    request.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes, the buffer is full or the deadline passes. False when a read
// time-out cannot be set.
bool read_answer(int fd, std::string& buffer) {
  const Clock::time_point deadline = Clock::now() + kProbeReadDeadline;
  char chunk[kProbeReadSize];
  while (buffer.size() < kProbeMaxAnswer) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    // The shorter of the read time-out and the time left: with 1800 of the 2000 ms gone, recv
    // waits 200 ms, not 500.
    auto wait = std::min(std::chrono::duration_cast<std::chrono::microseconds>(left),
                         std::chrono::microseconds(kProbeReadTimeout));
    if (!set_timeout(fd, SO_RCVTIMEO, wait)) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) break;
    if (n > 0) {
      // Keeps only what still fits: with 16,000 bytes held, 384 bytes of a full chunk are added
      // and the loop ends.
      buffer.append(chunk, std::min(static_cast<size_t>(n), kProbeMaxAnswer - buffer.size()));
      continue;
    }
    // A silent interval does not end the reading; the loop tries again until the overall deadline.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    break;  // any other error ends the reading; what was read stays
  }
  return true;
}

// The text as UTF-8, each byte that is not part of a valid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    size_t len = json::decode_utf8(bytes, i, cp);
    if (len == 0) {
      // Only one byte is skipped, so decoding resumes right after it: "a", 0xff, 0xfe, "b" becomes
      // "a", two replacement characters and "b".
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// `text` (valid UTF-8) without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    char32_t cp;
    size_t len = json::decode_utf8(text, start, cp);
    if (len == 0 || !is_unicode_space(cp)) break;
    start += len;
  }
  size_t end = text.size();
  while (end > start) {
    // Finds the start of the last character by stepping back over continuation bytes. For a
    // closing U+3000 (e3 80 80), begin moves back to e3 and all three bytes go.
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xc0) == 0x80) --begin;
    char32_t cp;
    size_t len = json::decode_utf8(text, begin, cp);
    if (len == 0 || !is_unicode_space(cp)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

// Runs of ASCII white space give no empty pieces. The pieces are views into `line`, which must
// outlive them.
std::vector<std::string_view> split_white(std::string_view line) {
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || (line[i] >= '\t' && line[i] <= '\r'))) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && !(line[i] >= '\t' && line[i] <= '\r')) ++i;
    if (i > start) pieces.push_back(line.substr(start, i - start));
  }
  return pieces;
}

// The pointer leads into `value` and is good only while that lives unchanged. Null covers a
// non-object, an absent member and a member that is not a string.
const std::string* string_member(const models::Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

std::string probe_request(const IpAddress& address) {
  std::string host = address.to_string();
  if (address.family == IpAddress::Family::kV6) host = "[" + host + "]";
  return fmt::format(
      "GET /api/0/info HTTP/1.0\r\nHost: {}\r\nAccept: application/json\r\nConnection: "
      "close\r\n\r\n",
      host);
}

std::string browser_host(const IpAddress& a) {
  if (a.family == IpAddress::Family::kV4) {
    bool zero = a.bytes[0] == 0 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 0;
    if (a.bytes[0] == 127 || zero) return "localhost";
    return a.to_string();
  }
  bool unspecified = true;
  // With the first 15 bytes zero, the last one alone tells :: (0) and ::1 (1) from the rest; ::2
  // keeps its own text.
  for (size_t i = 0; i < 15; ++i) unspecified = unspecified && a.bytes[i] == 0;
  if (unspecified && (a.bytes[15] == 0 || a.bytes[15] == 1)) return "localhost";
  return fmt::format("[{}]", a.to_string());
}

std::string peer_text(std::string_view text) {
  size_t cut = std::min(text.size(), kProbePeerTextMax);
  // Steps back when the limit falls inside a character: if a three-byte one starts at byte 199,
  // text[200] is a continuation byte, so cut becomes 199 and the character is left out whole.
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
    --cut;
  std::string quoted = json::debug_quote(text.substr(0, cut), json::DebugQuote::kUnprintable);
  // Takes off the enclosing quote marks only; the escapes inside stay.
  return quoted.substr(1, quoted.size() - 2);
}

std::string port_in_use_message(uint16_t port) {
  return fmt::format(
      "Port {} is already in use by another program. To identify it, run: ss -ltnp 'sport = :{}'",
      port, port);
}

ProbeOutcome classify_probe_answer(std::string_view answer, const IpAddress& address,
                                   uint16_t port) {
  const ProbeOutcome in_use{Kind::kPortInUse, {}};
  std::string text = lossy_utf8(answer);
  if (text.empty()) return in_use;
  std::string_view view(text);
  std::string_view status = view.substr(0, view.find('\n'));
  if (status.ends_with('\r')) status.remove_suffix(1);
  auto pieces = split_white(status);
  // "HTTP/1.1 200 OK" passes, and so does a line without the reason phrase; a redirect or an error
  // page counts as another program.
  if (pieces.size() < 2 || !pieces[0].starts_with("HTTP/") || pieces[1] != "200") return in_use;
  size_t body_at = view.find("\r\n\r\n");
  size_t skip = 4;
  if (body_at == std::string_view::npos) {
    body_at = view.find("\n\n");
    skip = 2;
  }
  // No blank line, as when the answer ends within its headers, leaves no body to judge.
  if (body_at == std::string_view::npos) return in_use;
  std::string_view body = trim_unicode_space(view.substr(body_at + skip));
  auto value = json::read_document<models::Json>(
      body, [](json::Reader& r, models::Json& v) { return r.read_value(v); });
  if (!value) return in_use;
  const std::string* version = string_member(*value, "version");
  const std::string* hostname = string_member(*value, "hostname");
  // All three members must be strings, which tells this server from another JSON service; the
  // device id is not put into the message.
  if (version == nullptr || hostname == nullptr || string_member(*value, "device_id") == nullptr)
    return in_use;
  return ProbeOutcome{
      Kind::kServerRunning,
      fmt::format("Quorvix server {} ({}) is already running on port {}; open http://{}:{} in "
                  "your browser or stop it first",
                  peer_text(*version), peer_text(*hostname), port, browser_host(address), port)};
}

ProbeOutcome probe_running_server(std::string_view address_text, uint16_t port) {
  auto address = IpAddress::parse(address_text);
  if (!address) return {Kind::kNoAnswer, {}};
  platform::UniqueFd fd = connect_within(*address, port);
  if (fd.get() < 0) return {Kind::kNoAnswer, {}};
  if (!set_timeout(fd.get(), SO_RCVTIMEO, kProbeReadTimeout) ||
      !set_timeout(fd.get(), SO_SNDTIMEO, kProbeWriteTimeout))
    return {Kind::kPortInUse, {}};
  if (!write_request(fd.get(), probe_request(*address))) return {Kind::kPortInUse, {}};
  std::string answer;
  if (!read_answer(fd.get(), answer)) return {Kind::kPortInUse, {}};
  return classify_probe_answer(answer, *address, port);
}

}  // namespace qx::server::env
