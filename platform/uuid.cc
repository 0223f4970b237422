/*
 * Fills 16 bytes from the kernel's random source, overwrites the version and variant bits and
 * spells the result in hex.
 */
#include "platform/uuid.h"

#include <errno.h>
#include <sys/random.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace qx::platform {

std::string uuid_v4() {
  std::array<uint8_t, 16> bytes{};
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so a pass requests just the rest; an
  // interrupted call is repeated with got unchanged.
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's random source is always there on supported systems
    }
    got += static_cast<size_t>(n);
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  // The low six bits stay random: 0xe7 becomes 0xa7.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

}  // namespace qx::platform
