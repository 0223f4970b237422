// IpAddress: an IPv4 or IPv6 address read from its literal text (dotted decimal, or IPv6
// without brackets, zone or port) and written back in its standard form (RFC 5952 for IPv6).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx::platform {

struct IpAddress {
  enum class Family { kV4, kV6 };
  Family family = Family::kV4;
  std::array<uint8_t, 16> bytes{};  // the first four for IPv4

  // Nothing for any text that is not such a literal (host names such as "localhost" included).
  static std::optional<IpAddress> parse(std::string_view text);
  // Dotted decimal, or the compressed lower-case IPv6 form (without brackets).
  std::string to_string() const;
  // The socket address of this address and `port`; its length in `len`.
  sockaddr_storage socket_address(uint16_t port, socklen_t& len) const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

}  // namespace qx::platform
