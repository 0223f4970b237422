/*
 * Serves the client settings as JSON values kept as text in the key-value rows of the writer
 * store. The single-setting handlers build the stored key through settings_key, and both reading
 * handlers parse the stored text again before answering. Writing or deleting the privacy filters
 * is followed by a reload request to the store, sent only after the row change has succeeded.
 */
#include "server/endpoints/settings.h"

#include "datastore/refusals.h"
#include "datastore/request.h"
#include "models/json/writer.h"
#include "platform/log.h"
#include "server/api_json.h"
#include "server/state.h"

namespace qx::server::endpoints {

namespace req = datastore::request;

namespace {

constexpr std::string_view kSettingsTarget = "qx_server::endpoints::settings";
constexpr std::string_view kPrefix = "settings.";
constexpr std::string_view kPrivacyFilters = "settings.privacy_filters";

// A stored value as JSON; one that is not JSON was written by something else than setting_set.
Result<models::Json, HttpErrorJson> stored_value(std::string_view key, std::string_view text) {
  auto value = read_json_body(text, static_cast<models::Json*>(nullptr));
  if (!value) {
    // Answers 500 because the stored row is at fault, not the client's request.
    return Err(HttpErrorJson(500, fmt::format("Stored value of setting {} is not valid JSON: {}",
                                              key, value.error().message)));
  }
  return std::move(*value);
}

std::string compact(const models::Json& value) {
  std::string out;
  models::json::write_value(out, value);
  return out;
}

}  // namespace

Result<std::string, HttpErrorJson> settings_key(std::string_view key) {
  // Counts the client's bytes without the prefix: 127 pass and give a stored key of 136 bytes, 128
  // are refused. An empty key passes and becomes the bare prefix.
  if (key.size() >= 128) return Err(HttpErrorJson(400, "Too long key"));
  return std::string(kPrefix) + std::string(key);
}

http::Outcome settings_get(http::Context& ctx) {
  auto rows = ctx.state<ServerState>().datastore.call(req::GetKeyValues{"settings.%"});
  if (!rows) return HttpErrorJson::from(std::move(rows.error()));
  std::string body = "{";
  bool first = true;
  for (const auto& [key, text] : *rows) {
    auto value = stored_value(key, text);
    // One unreadable row fails the whole listing; the partly built body is discarded.
    if (!value) return std::move(value.error());
    std::string_view name = key;
    // Clients see the name they wrote, so "settings.theme" is listed as "theme".
    if (name.substr(0, kPrefix.size()) == kPrefix) name.remove_prefix(kPrefix.size());
    // The comma goes before each member but the first, so no rows give "{}".
    if (!first) body.push_back(',');
    first = false;
    models::json::write_string(body, name);
    body.push_back(':');
    models::json::write_value(body, *value);
  }
  body.push_back('}');
  return http::Response::json(200, std::move(body));
}

http::Outcome setting_get(http::Context& ctx) {
  auto key = settings_key(ctx.param<std::string>("key"));
  if (!key) return std::move(key.error());
  auto text = ctx.state<ServerState>().datastore.call(req::GetKeyValue{*key});
  if (!text) {
    // A missing setting is no error here: the client gets 200 with null, the same answer as for a
    // stored null.
    if (text.error().kind == datastore::DatastoreError::Kind::kNoSuchKey) {
      return http::Response::json(200, "null");
    }
    return HttpErrorJson::from(std::move(text.error()));
  }
  auto value = stored_value(*key, *text);
  if (!value) return std::move(value.error());
  return http::Response::json(200, compact(*value));
}

http::Outcome setting_set(http::Context& ctx) {
  // The body is read before the key is checked, so a request with both wrong gets the body's
  // error.
  auto body = ApiJson<models::Json>::from(ctx);
  if (!body) return std::move(body.error());
  auto key = settings_key(ctx.param<std::string>("key"));
  if (!key) return std::move(key.error());
  // What gets stored is the parsed value written out again, not the client's own bytes.
  std::string text = compact(*body);
  const bool filters = *key == kPrivacyFilters;
  // Stored rules that do not read would leave the store running without any filter while the
  // client was told its rules were taken.
  if (filters) {
    // Must run before SetKeyValue: refused rules then leave the previous row untouched, and text
    // is moved away by that call.
    if (auto problem = datastore::privacy_filters_problem(text)) {
      std::string message = "Invalid privacy_filters: " + *problem;
      log::warn(kSettingsTarget, "{}", message);
      return HttpErrorJson(400, std::move(message));
    }
  }
  ServerState& state = ctx.state<ServerState>();
  if (auto set = state.datastore.call(req::SetKeyValue{*key, std::move(text)}); !set) {
    return HttpErrorJson::from(std::move(set.error()));
  }
  // Follows the successful write, since an earlier reload would pick up the old row.
  if (filters) {
    // The answer does not depend on the reload; the store logs its own failure.
    (void)state.datastore.call(req::ReloadPrivacyFilters{});
  }
  return http::Response::empty(201);
}

http::Outcome setting_delete(http::Context& ctx) {
  auto key = settings_key(ctx.param<std::string>("key"));
  if (!key) return std::move(key.error());
  ServerState& state = ctx.state<ServerState>();
  if (auto deleted = state.datastore.call(req::DeleteKeyValue{*key}); !deleted) {
    return HttpErrorJson::from(std::move(deleted.error()));
  }
  // Reached only once the row is deleted, so that the store does not go on with the rules it had
  // loaded from it.
  if (*key == kPrivacyFilters) {
    // As for a write: the answer does not depend on the reload.
    (void)state.datastore.call(req::ReloadPrivacyFilters{});
  }
  return http::Response::empty(200);
}

}  // namespace qx::server::endpoints
