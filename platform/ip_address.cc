/*
 * Converts an address between text, network-order bytes and a socket address. parse tries IPv4
 * first and records the family, which tells the other two methods how many of the 16 bytes count.
 */
#include "platform/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace qx::platform {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // INET6_ADDRSTRLEN (46) counts the terminator, so 45 characters pass and 46 are refused before
  // anything is copied.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string z(text);  // inet_pton needs a terminated text
  IpAddress a;
  if (inet_pton(AF_INET, z.c_str(), a.bytes.data()) == 1) {
    a.family = Family::kV4;
    return a;
  }
  if (inet_pton(AF_INET6, z.c_str(), a.bytes.data()) == 1) {
    a.family = Family::kV6;
    return a;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::kV4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

sockaddr_storage IpAddress::socket_address(uint16_t port, socklen_t& len) const {
  // Zeroed, so that an IPv6 address goes out with flow label and scope id 0.
  sockaddr_storage storage{};
  if (family == Family::kV4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  return storage;
}

}  // namespace qx::platform
