#include "notify/client/info.h"

#include "models/json/messages.h"
#include "models/json/reader.h"

namespace qx::notify::client {
namespace {

namespace json = models::json;
using json::Reader;

enum Field { kHostname, kVersion, kTesting, kDeviceId, kOther };
constexpr std::string_view kNames[] = {"hostname", "version", "testing", "device_id"};

Field field_of(std::string_view key) {
  for (int i = 0; i < kOther; ++i) {
    if (key == kNames[i]) return static_cast<Field>(i);
  }
  return kOther;
}

bool read_field(Reader& r, Field field, Info& out) {
  switch (field) {
    case kHostname:
      return r.read_string(out.hostname);
    case kVersion:
      return r.read_string(out.version);
    case kTesting:
      return r.read_bool(out.testing);
    case kDeviceId:
      return r.read_string(out.device_id);
    case kOther:
      return r.skip_value();
  }
  return false;
}

bool read_map(Reader& r, Info& out) {
  json::MapAccess map(r);
  bool seen[kOther] = {};
  std::string_view key;
  while (map.next_key(key)) {
    Field field = field_of(key);
    if (field != kOther) {
      if (seen[field]) return r.data_error(json::duplicate_field(kNames[field]));
      seen[field] = true;
    }
    if (!map.colon() || !read_field(r, field, out)) return false;
  }
  if (r.failed()) return false;
  for (int i = 0; i < kOther; ++i) {
    if (!seen[i]) return r.data_error(json::missing_field(kNames[i]));
  }
  return true;
}

bool read_seq(Reader& r, Info& out) {
  json::SeqAccess seq(r);
  for (int i = 0; i < kOther; ++i) {
    if (!seq.next()) {
      if (r.failed()) return false;
      return r.data_error(json::invalid_length(i, "struct Info with 4 elements"));
    }
    if (!read_field(r, static_cast<Field>(i), out)) return false;
  }
  return true;
}

}  // namespace

Result<Info, models::DecodeError> read_info(std::string_view json_text) {
  return json::read_document<Info>(json_text, [](Reader& r, Info& out) {
    return json::read_struct(r, "struct Info", out, read_map, read_seq);
  });
}

}  // namespace qx::notify::client
