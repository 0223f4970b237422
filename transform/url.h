// A parser for absolute URLs after the WHATWG URL rules, limited to what URL splitting reads:
// scheme, host, port, path and query (the fragment is skipped). Hosts of special schemes are
// percent-decoded, mapped through IDNA (UTS #46) and checked; IPv4 and IPv6 hosts are written
// in their canonical forms. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace qx::transform {

enum class UrlError {
  kMissingScheme,  // no "scheme:" at the start (there is no base URL to resolve against)
  kHostMissing,    // a special URL without a host, or credentials without a host
  kInvalidPort,    // not digits, or above 65535
  kInvalidHost,    // forbidden code points, a failed IDNA mapping, or a bad IPv4/IPv6 form
};

struct Url {
  std::string scheme;                // lower case
  std::optional<std::string> host;   // serialised host; absent when the URL has none
  std::optional<uint16_t> port;      // absent when not given or the scheme's default
  std::string path;                  // serialised path: "/a/b", or the opaque path as is
  std::optional<std::string> query;  // without the "?"
  bool opaque_path = false;
};

// Parses `input` as an absolute URL. Errors: UrlError.
Result<Url, UrlError> parse_url(std::string_view input);

// Whether `scheme` is one of http, https, ws, wss, ftp, file.
bool is_special_scheme(std::string_view scheme);

}  // namespace qx::transform
