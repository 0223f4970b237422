// Raw TCP on the loopback address for tests that need to see the bytes of an HTTP exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx::testing {

// "http://127.0.0.1:<port><path>"
std::string loopback_url(uint16_t port, std::string_view path = {});

// A connected socket to 127.0.0.1:port, or -1 when nothing accepts there.
int connect_loopback(uint16_t port);
// Writes all of `text`; false when the peer took less.
bool send_all(int fd, std::string_view text);
// What arrives until `expected` bytes are in, the peer closes or `limit` passes.
std::string receive(int fd, std::chrono::milliseconds limit, size_t expected = SIZE_MAX);

struct Received {
  std::string text;
  bool closed = false;  // the peer ended the connection in order (not by a reset) within the limit
};
// What arrives until the peer ends the connection or `limit` passes.
Received receive_to_end(int fd, std::chrono::milliseconds limit);

}  // namespace qx::testing
