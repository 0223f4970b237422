// Fuzzes the notifier's readers: the server's info answer, the configuration in TOML and in
// JSON, and the classes setting. The first byte picks the reader; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/json/reader.h"
#include "notify/client/info.h"
#include "notify/config.h"
#include "platform/log.h"

namespace {

using qx::models::Json;
namespace json = qx::models::json;

void fuzz_json(std::string_view text) {
  auto value =
      json::read_document<Json>(text, [](json::Reader& r, Json& out) { return r.read_value(out); });
  if (!value) return;
  (void)qx::notify::config_from_json(*value);   // only its not crashing matters
  (void)qx::notify::classes_from_json(*value);  // likewise
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    qx::log::set_level(qx::log::Level::kOff);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)qx::notify::client::read_info(text);  // only its not crashing matters
      break;
    case 1:
      (void)qx::notify::detail::read_config_toml(text);  // likewise
      break;
    default:
      fuzz_json(text);
      break;
  }
  return 0;
}
