/*
 * Decodes the server's info answer into an Info. read_info hands the reader two callbacks, one for
 * an object and one for an array; both end in read_field, where the field's number selects the
 * member to fill.
 */
#include "notify/client/info.h"

#include "models/json/messages.h"
#include "models/json/reader.h"

namespace qx::notify::client {
namespace {

namespace json = models::json;
using json::Reader;

// The numbers index kNames and are also the places in the array form, so the three orders must
// agree; kOther, being last, doubles as the field count.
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
      break;
  }
  // An unknown key's value must still be consumed, or the reader would stand before it when the
  // next key is due.
  return r.skip_value();
}

bool read_info_field(Reader& r, size_t field, Info& out) {
  return read_field(r, static_cast<Field>(field), out);
}

bool read_map(Reader& r, Info& out) {
  return json::read_record_map(
      r, kNames, kOther, out,
      [](std::string_view key) { return static_cast<size_t>(field_of(key)); }, read_info_field);
}

bool read_seq(Reader& r, Info& out) {
  return json::read_record_seq(r, kOther, "struct Info with 4 elements", out, read_info_field);
}

}  // namespace

Result<Info, models::DecodeError> read_info(std::string_view json_text) {
  return json::read_document<Info>(json_text, [](Reader& r, Info& out) {
    return json::read_struct(r, "struct Info", out, read_map, read_seq);
  });
}

}  // namespace qx::notify::client
