/*
 * Turns a JSON list of drop and redact rules into checked PrivacyRules and runs them over events.
 * In parse_privacy_filters the reader functions fill one rule at a time from an object or an
 * array, and validate then refuses rules that could not work. load_privacy_filters feeds it the
 * stored setting and swaps in a new list only when it passed in full. The apply functions walk the
 * rules in order, find the string at a rule's dotted path and overwrite it or drop the event.
 */
#include "datastore/internal/privacy_filter.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <utility>

#include "datastore/internal/key_value.h"
#include "datastore/internal/log_targets.h"
#include "models/json/messages.h"
#include "models/json/reader.h"
#include "platform/log.h"

namespace qx::datastore {

namespace {

namespace json = models::json;

constexpr std::string_view kRuleExpected = "struct PrivacyFilterRule";
constexpr std::string_view kRuleLength = "struct PrivacyFilterRule with 6 elements";

// The values double as indexes into kFieldNames and the seen flags and as positions in the array
// form of a rule, so the order must match kFieldNames. kOther is 6, one past the last name, and
// must not be used as an index.
enum Field { kEnabled, kBucketPrefix, kField, kPattern, kAction, kReplacement, kOther };
constexpr std::array<std::string_view, 6> kFieldNames = {"enabled", "bucket_prefix", "field",
                                                         "pattern", "action",        "replacement"};

Field field_of(std::string_view key) {
  for (size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == key) return static_cast<Field>(i);
  }
  return kOther;
}

RE2::Options pattern_options() {
  RE2::Options o;  // the engine's defaults, without its own error logging
  o.set_log_errors(false);
  return o;
}

// A JSON null empties `out`; a key that is absent from the object never gets here and leaves the
// rule's member as it was.
bool read_optional_string(json::Reader& r, std::optional<std::string>& out) {
  bool is_null = false;
  if (!r.read_null(is_null)) return false;
  if (is_null) {
    out.reset();
    return true;
  }
  std::string s;
  if (!r.read_string(s)) return false;
  out = std::move(s);
  return true;
}

bool read_action(json::Reader& r, PrivacyAction& out) {
  if (r.peek() != '"') return r.invalid_type_ahead("variant identifier");
  std::string_view s;
  if (!r.read_str(s)) return false;
  if (s == "drop") {
    out = PrivacyAction::kDrop;
  } else if (s == "redact") {
    out = PrivacyAction::kRedact;
  } else {
    return r.data_error_here(json::unknown_variant(s, {"drop", "redact"}));
  }
  return true;
}

bool read_field(json::Reader& r, Field f, PrivacyFilterRule& rule) {
  switch (f) {
    case kEnabled:
      return r.read_bool(rule.enabled);
    case kBucketPrefix:
      return read_optional_string(r, rule.bucket_prefix);
    case kField:
      return read_optional_string(r, rule.field);
    case kPattern:
      return r.read_string(rule.pattern);
    case kAction:
      return read_action(r, rule.action);
    case kReplacement:
      return read_optional_string(r, rule.replacement);
    case kOther:
      return r.skip_value();
  }
  return false;
}

bool read_rule_map(json::Reader& r, PrivacyFilterRule& rule) {
  json::MapAccess map(r);
  std::array<bool, 6> seen{};
  std::string_view key;
  while (map.next_key(key)) {
    Field f = field_of(key);
    // Unknown keys skip this check because kOther would index past the six flags; read_field then
    // skips their value, so extra keys are tolerated.
    if (f != kOther) {
      if (seen[f]) return r.data_error(json::duplicate_field(kFieldNames[f]));
      seen[f] = true;
    }
    if (!map.colon() || !read_field(r, f, rule)) return false;
  }
  if (r.failed()) return false;
  for (Field f : {kEnabled, kPattern, kAction}) {
    if (!seen[f]) return r.data_error(json::missing_field(kFieldNames[f]));
  }
  return true;
}

// The array form is positional and needs all six places, with null for an unused optional one.
// Four elements fail at i = 4 with length 4; eight are read to the end, so extra is 2 and the
// error names length 8.
bool read_rule_seq(json::Reader& r, PrivacyFilterRule& rule) {
  json::SeqAccess seq(r);
  for (size_t i = 0; i < kFieldNames.size(); ++i) {
    if (!seq.next()) return !r.failed() && r.data_error(json::invalid_length(i, kRuleLength));
    if (!read_field(r, static_cast<Field>(i), rule)) return false;
  }
  size_t extra = 0;
  while (seq.next()) {
    if (!r.skip_value()) return false;
    ++extra;
  }
  if (r.failed()) return false;
  if (extra > 0) {
    return r.data_error(
        json::invalid_length(kFieldNames.size() + extra, "fewer elements in array"));
  }
  return true;
}

bool read_rule(json::Reader& r, PrivacyFilterRule& rule) {
  return json::read_struct(r, kRuleExpected, rule, read_rule_map, read_rule_seq);
}

// The first problem of a rule, or nothing.
std::optional<std::string> validate(const PrivacyFilterRule& rule) {
  // Rules with enabled false are checked too. The missing-member checks come before the regex, so
  // a rule with several problems reports only the first.
  std::string pattern = json::debug_quote(rule.pattern);
  if (rule.action == PrivacyAction::kRedact) {
    if (!rule.replacement || rule.replacement->empty()) {
      return fmt::format(
          "Redact rule with pattern {} is missing `replacement` — add a non-empty replacement "
          "string or use action=drop",
          pattern);
    }
    if (!rule.field) {
      return fmt::format(
          "Redact rule with pattern {} is missing `field` — specify which data field to redact "
          "(e.g. \"title\")",
          pattern);
    }
  } else if (!rule.field) {
    return fmt::format(
        "Drop rule with pattern {} is missing `field` — without a field path the pattern is "
        "never evaluated and every event in the matching bucket is dropped (specify a dotted "
        "field path, e.g. \"title\")",
        pattern);
  }
  RE2 test(rule.pattern, pattern_options());
  if (!test.ok()) {
    return fmt::format("Rule with pattern {} has an invalid regex: {}", pattern, test.error());
  }
  return std::nullopt;
}

// The string member at the dotted path, or nullptr.
models::Json* resolve(models::Json& data, std::string_view path) {
  // For "page.title" the first round looks up "page" and steps into it, the second looks up
  // "title" and returns it if it is a string. Arrays are not entered, and a key that itself
  // contains a dot cannot be reached. The pointer leads into `data`, so writing through it changes
  // the event.
  models::Json* at = &data;
  for (;;) {
    size_t dot = path.find('.');
    std::string_view segment = path.substr(0, dot);
    if (!at->is_object()) return nullptr;
    auto& members = at->get_ref<models::Json::object_t&>();
    auto it = members.find(std::string(segment));
    if (it == members.end()) return nullptr;
    if (dot == std::string_view::npos) return it->second.is_string() ? &it->second : nullptr;
    at = &it->second;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

// Compiles on first use and keeps the outcome, so changing `pattern` afterwards has no effect. A
// pattern that does not compile is tried once and then matches nothing. PartialMatch finds the
// pattern anywhere in the text unless it is anchored.
bool PrivacyFilterRule::matches(std::string_view text) const {
  if (!compile_tried_) {
    compile_tried_ = true;
    auto re = std::make_shared<const RE2>(pattern, pattern_options());
    if (re->ok()) compiled_pattern_ = std::move(re);
  }
  return compiled_pattern_ && RE2::PartialMatch(text, *compiled_pattern_);
}

Result<PrivacyRules, std::string> parse_privacy_filters(std::string_view text) {
  auto rules = json::read_document<PrivacyRules>(
      text, [](json::Reader& r, PrivacyRules& out) { return json::read_list(r, out, read_rule); });
  if (!rules) {
    return Err(fmt::format("Failed to parse privacy filter rules: {}", rules.error().message));
  }
  // One bad rule refuses the whole list, so callers never get a partial set.
  for (const PrivacyFilterRule& rule : *rules) {
    if (auto problem = validate(rule)) return Err(std::move(*problem));
  }
  return std::move(*rules);
}

void load_privacy_filters(sqlite::Connection& connection, PrivacyRules& rules) {
  auto value = get_value(connection, kPrivacyFiltersKey);
  if (!value) {
    // No stored setting means no rules, so old ones are cleared; after another read error or a
    // parse failure the rules already held stay in force.
    if (value.error().kind == DatastoreError::Kind::kNoSuchKey) {
      rules.clear();
    } else {
      log::warn(detail::kWorkerTarget, "Failed to load privacy_filters setting: {}",
                value.error().debug());
    }
    return;
  }
  auto parsed = parse_privacy_filters(*value);
  if (!parsed) {
    log::warn(detail::kWorkerTarget, "Failed to parse privacy_filters setting: {}", parsed.error());
    return;
  }
  rules = std::move(*parsed);
}

// Rules run in order on the same event, so a later rule sees what an earlier one wrote: once "Bank
// login" is redacted to "hidden", a following drop rule for "Bank" on that field no longer
// matches. The first matching drop rule ends the walk.
std::optional<models::Event> apply_privacy_filters(const PrivacyRules& rules,
                                                   std::string_view bucket_id,
                                                   models::Event event) {
  for (const PrivacyFilterRule& rule : rules) {
    if (!rule.enabled) continue;
    // A bucket id shorter than the prefix yields a shorter substring and so does not match;
    // without a prefix the rule covers every bucket.
    if (rule.bucket_prefix &&
        bucket_id.substr(0, rule.bucket_prefix->size()) != *rule.bucket_prefix) {
      continue;
    }
    if (!rule.field) continue;
    models::Json* value = resolve(event.data, *rule.field);
    if (value == nullptr) continue;
    if (!rule.matches(value->get_ref<const std::string&>())) continue;
    // The redaction below reads the replacement unchecked and relies on validate having refused
    // redact rules without one.
    if (rule.action == PrivacyAction::kDrop) return std::nullopt;
    *value = *rule.replacement;
  }
  return event;
}

void apply_privacy_filters_to_list(const PrivacyRules& rules, std::string_view bucket_id,
                                   std::vector<models::Event>& events) {
  if (rules.empty()) return;
  size_t kept = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    std::optional<models::Event> e = apply_privacy_filters(rules, bucket_id, std::move(events[i]));
    // kept never passes i, so the write cannot hit an event still to be read. With the second of
    // three events dropped, the third lands in slot 1 and the resize leaves two.
    if (e) events[kept++] = std::move(*e);
  }
  events.resize(kept);
}

std::vector<std::optional<models::Event>> preview_privacy_filters_on_list(
    const PrivacyRules& rules, std::string_view bucket_id, std::vector<models::Event> events) {
  std::vector<std::optional<models::Event>> out;
  out.reserve(events.size());
  // A dropped event leaves nullopt in its place instead of closing the gap, so out[i] answers for
  // events[i].
  for (models::Event& e : events)
    out.push_back(apply_privacy_filters(rules, bucket_id, std::move(e)));
  return out;
}

}  // namespace qx::datastore
