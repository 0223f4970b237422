// Info as the notifier reads the server's answer to GET /api/0/info: the four fields it uses.
// A value type.
#pragma once

#include <string>
#include <string_view>

#include "models/json_value.h"
#include "platform/result.h"

namespace qx::notify::client {

struct Info {
  std::string hostname;
  std::string version;
  bool testing = false;
  std::string device_id;
  friend bool operator==(const Info&, const Info&) = default;
};

// An object holding the four keys ("missing field `{}`", "duplicate field `{}`"; other keys
// skipped), or an array of the four values in this order ("struct Info with 4 elements");
// anything else is an invalid type, expected "struct Info".
Result<Info, models::DecodeError> read_info(std::string_view json_text);

}  // namespace qx::notify::client
