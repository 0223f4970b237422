// The host parser of the URL rules: IPv6 in brackets, opaque hosts of non-special URLs,
// domains (percent-decoded, IDNA UTS #46 through ICU, forbidden code points refused) and the
// IPv4 forms that end in a number (0x7f.1, 2130706433, …). Gives the serialised host.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"
#include "transform/url.h"

namespace qx::transform {

// An ASCII digit, '0' to '9'.
inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

// `opaque` is true for the hosts of non-special URLs. Errors: UrlError::kInvalidHost.
Result<std::string, UrlError> parse_host(std::string_view input, bool opaque);

}  // namespace qx::transform
