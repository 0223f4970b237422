#include "models/json/utf8.h"

#include <cstdint>
#include <cstring>

namespace qx::models::json {
namespace {

// The length of the well-formed sequence at `p` (before `end`; its first byte not ASCII), or 0.
inline int sequence_length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  int more;
  unsigned char lo = 0x80, hi = 0xbf;  // range of the first continuation byte
  if (c >= 0xc2 && c <= 0xdf) {
    more = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    more = 2;
    if (c == 0xe0) lo = 0xa0;  // no overlong forms
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    more = 3;
    if (c == 0xf0) lo = 0x90;  // no overlong forms
    if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (end - p <= more) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (int k = 2; k <= more; ++k) {
    if ((p[k] & 0xc0) != 0x80) return 0;
  }
  return more + 1;
}

}  // namespace

size_t decode_utf8(std::string_view text, size_t i, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  if (p[0] < 0x80) {
    cp = p[0];
    return 1;
  }
  int len = sequence_length(p, reinterpret_cast<const unsigned char*>(text.data()) + text.size());
  if (len == 0) return 0;
  static constexpr unsigned char kLeadBits[] = {0, 0, 0x1f, 0x0f, 0x07};
  char32_t value = p[0] & kLeadBits[len];
  for (int k = 1; k < len; ++k) value = (value << 6) | (p[k] & 0x3f);
  cp = value;
  return static_cast<size_t>(len);
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    int len = sequence_length(p, end);
    if (len == 0) return false;
    p += len;
  }
  return true;
}

}  // namespace qx::models::json
