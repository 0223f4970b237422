/*
 * Turns the host text of a URL into one canonical string or refuses it with kInvalidHost.
 * parse_host picks one of three routes: bracketed text is parsed into eight 16-bit pieces and
 * written back compressed, an opaque host is only checked and escaped, and anything else is a
 * domain. A domain is percent-decoded once, mapped to lower-case ASCII and checked for forbidden
 * bytes. Only that result is tested for an IPv4 form, so escaped or non-ASCII spellings of digits
 * meet the same test. No state is kept between calls.
 */
#include "transform/url_host.h"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qx::transform {
namespace {

using Ipv6 = std::array<uint16_t, 8>;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Needs a character that is_hex has accepted; any other would give a meaningless number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
// '%' is refused here but not in forbidden_host, because a domain has already been decoded while
// an opaque host may keep its escapes.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The result has at least one part, even for empty input, so callers may use back() without a
// check. "a." gives "a" and "". The parts are views into `s`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The number of one IPv4 part ("0x" hex, leading "0" octal, else decimal); saturates above
// 2^32 so that every too-large value stays too large.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  // A bare "0x" still passes and counts as 0, since only the part before the prefix is removed is
  // tested for being empty.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + d;
    // The clamp also keeps the arithmetic in range: 2^33 * 16 + 15 fits easily in 64 bits, however
    // many digits follow.
    if (value > (uint64_t{1} << 33)) value = uint64_t{1} << 33;
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." still counts as ending in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

Result<std::string, UrlError> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Err(UrlError::kInvalidHost);
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return Err(UrlError::kInvalidHost);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Err(UrlError::kInvalidHost);
  }
  // The last part fills all bytes the earlier parts leave, so its limit is 256^(5 - count): 2^32
  // for one part, 2^24 for two, 256 for four.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) {
    return Err(UrlError::kInvalidHost);
  }
  uint64_t address = numbers.back();
  // Earlier parts fill the address from the top byte. "127.1" gives 1 + (127 << 24), which is
  // 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                     (address >> 8) & 0xFF, address & 0xFF);
}

Result<Ipv6, UrlError> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? in[i] : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return Err(UrlError::kInvalidHost);
    p += 2;
    // `compress` holds the index just after the "::". The piece stepped over stays zero, so "::"
    // stands for at least one zero piece.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return Err(UrlError::kInvalidHost);
    if (at(p) == ':') {
      if (compress != -1) return Err(UrlError::kInvalidHost);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(in[p])) {
      value = value * 16 + hex_value(in[p]);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return Err(UrlError::kInvalidHost);
      // The digits were read as hex, so step back and read them again as decimal: "12" must give
      // 12, not 0x12.
      p -= length;
      // The dotted form fills two pieces, so it can start no later than piece 6.
      if (piece > 6) return Err(UrlError::kInvalidHost);
      int seen = 0;
      while (at(p) != -1) {
        int part = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return Err(UrlError::kInvalidHost);
          }
        }
        if (at(p) == -1 || !is_ascii_digit(in[p])) return Err(UrlError::kInvalidHost);
        while (at(p) != -1 && is_ascii_digit(in[p])) {
          int digit = in[p] - '0';
          if (part == -1) {
            part = digit;
          } else if (part == 0) {
            return Err(UrlError::kInvalidHost);
          } else {
            part = part * 10 + digit;
          }
          if (part > 255) return Err(UrlError::kInvalidHost);
          ++p;
        }
        // Two decimal parts share one piece: 1.2 becomes 0x0102.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return Err(UrlError::kInvalidHost);
      // The pieces are already stored, so leave before the hex store below.
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by another piece or a second colon; "1:" fails.
      if (at(p) == -1) return Err(UrlError::kInvalidHost);
    } else if (at(p) != -1) {
      return Err(UrlError::kInvalidHost);
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
    // "1::2", `compress` is 2 and `piece` is 3, so one swap takes the 2 from index 2 to index 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return Err(UrlError::kInvalidHost);
  }
  return address;
}

// Lower-case hex pieces; the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const Ipv6& address) {
  int compress = -1;
  // Starting at 1 leaves a lone zero piece written as "0", and the strict comparison below keeps
  // the first of equally long runs.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // After an earlier piece one colon is already written, so a second completes the "::"; at
      // the start both are needed.
      out += i == 0 ? "::" : ":";
      // The loop's own increment skips the last piece of the run.
      i += best - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Decodes once only, and a '%' without two hex digits stays as it is. For a domain, any '%' left
// over is later refused by forbidden_domain.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 ToASCII as the URL rules call it: non-transitional, CheckBidi and CheckJoiners on,
// CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off (their errors are ignored).
Result<std::string, UrlError> idna_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, IdnaCloser> idna(uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                                              UIDNA_NONTRANSITIONAL_TO_ASCII |
                                                              UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                                          &status));
  if (U_FAILURE(status)) return Err(UrlError::kInvalidHost);
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    int32_t n =
        uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      // On overflow ICU returns the length it needs, so the second attempt has room for the result
      // and a terminator.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return Err(UrlError::kInvalidHost);
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU reports mapping problems in `info.errors`, not in `status`, so both must be checked.
    if ((info.errors & ~kIgnored) != 0) return Err(UrlError::kInvalidHost);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return Err(UrlError::kInvalidHost);
}

// Such labels are ASCII already but hold Punycode, which has to be validated by ICU and not just
// lower-cased.
bool has_ace_label(std::string_view domain) {
  for (std::string_view label : split_dots(domain)) {
    if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
        (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-') {
      return true;
    }
  }
  return false;
}

Result<std::string, UrlError> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string result;
  if (ascii && !has_ace_label(domain)) {
    // For plain ASCII without "xn--" labels the mapping is lower-casing.
    result = domain;
    for (char& c : result) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    auto mapped = idna_to_ascii(domain);
    if (!mapped) return mapped;
    result = std::move(*mapped);
  }
  if (result.empty()) return Err(UrlError::kInvalidHost);
  // Checked after decoding and mapping because both can produce forbidden bytes: "%2F" decodes to
  // '/', and a full-width solidus maps to it.
  for (unsigned char c : result) {
    if (forbidden_domain(c)) return Err(UrlError::kInvalidHost);
  }
  return result;
}

// Opaque hosts keep their text; only C0 controls and non-ASCII bytes are percent-encoded.
Result<std::string, UrlError> parse_opaque_host(std::string_view input) {
  std::string out;
  for (unsigned char c : input) {
    // Tab, newline, carriage return and NUL are refused here, before the escaping below could
    // accept them as controls. '%' passes, so existing escapes are not encoded twice.
    if (forbidden_host(c)) return Err(UrlError::kInvalidHost);
    if (c <= 0x1F || c > 0x7E) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

Result<std::string, UrlError> parse_host(std::string_view input, bool opaque) {
  // Brackets are handled before `opaque` is looked at, so IPv6 hosts get the same canonical form
  // under either kind of scheme.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return Err(UrlError::kInvalidHost);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return Err(address.error());
    return serialize_ipv6(*address);
  }
  if (opaque) return parse_opaque_host(input);
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  // Once the last label looks numeric there is no way back to a domain: "a.1" fails in parse_ipv4.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace qx::transform
