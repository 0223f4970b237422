/*
 * Finds or creates the bucket a copy writes into. resolve_destination tries the plain name, then
 * the sanitised one, then for a pull a scan of the destination's buckets by recorded origin, and
 * creates a bucket only when none of these finds one. sanitize_origin supplies both the name and
 * the comparison in the scan, so a change to its rules also changes which existing buckets are
 * found again.
 */
#include "sync/engine/destination.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <vector>

#include "models/json/messages.h"
#include "models/json/writer.h"
#include "platform/log.h"
#include "sync/engine/sync.h"

namespace qx::sync::engine {

namespace {

// The format strings and the suffix test in resolve_destination spell this marker out again and
// must change with it.
constexpr std::string_view kMarker = "-synced-from-";

std::string_view base_id(std::string_view id) {
  size_t at = id.find(kMarker);
  return at == std::string_view::npos ? id : id.substr(0, at);
}

bool is_kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string trim_white_space(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Positions count UTF-16 units, but the steps go by whole code points, so a surrogate pair is
  // not split. Text of white space alone leaves begin equal to end and gives an empty string.
  int32_t begin = 0, end = u.length();
  while (begin < end && u_isUWhiteSpace(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
  while (end > begin) {
    int32_t prev = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    end = prev;
  }
  std::string out;
  u.tempSubStringBetween(begin, end).toUTF8String(out);
  return out;
}

std::string lower_case(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  // The root locale keeps the result independent of the user's language; under Turkish rules "I"
  // would become a dotless letter, which sanitize_origin turns into "_".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The recorded origin (a JSON string) of a bucket's data, or none.
const models::Json* member(const models::Bucket& b, std::string_view key) {
  auto it = b.data.find(std::string(key));
  return it == b.data.end() ? nullptr : &*it;
}

}  // namespace

// " My Laptop (2) " is trimmed and lowered to "my laptop (2)", becomes "my_laptop_2_" and ends as
// "my_laptop_2". An underscore in the input is a kept character and does not join a run: "a_ b"
// gives "a__b".
std::string sanitize_origin(std::string_view text) {
  std::string trimmed = trim_white_space(text);
  if (trimmed.empty()) return "unknown";
  std::string lowered = lower_case(trimmed);
  std::string out;
  bool in_run = false;
  for (char c : lowered) {
    if (is_kept(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      // Every byte of a non-ASCII character is outside the kept set: one run.
      out.push_back('_');
      in_run = true;
    }
  }
  size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return "unknown";
  size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

bool is_synced_from_bucket(std::string_view bucket_id) {
  return bucket_id.find(kMarker) != std::string_view::npos;
}

bool matches_origin(std::string_view base, std::string_view sanitized_origin,
                    const models::Bucket& bucket) {
  if (base_id(bucket.id) != base) return false;
  const models::Json* origin = member(bucket, kOriginKey);
  return origin != nullptr && origin->is_string() &&
         sanitize_origin(origin->get_ref<const std::string&>()) == sanitized_origin;
}

TextResult<models::Bucket> resolve_destination(AccessMethod& dest, const models::Bucket& source,
                                               bool push,
                                               const std::optional<std::string>& origin_device_id) {
  const std::optional<std::string> device = push ? std::nullopt : origin_device_id;
  std::string origin = source.hostname;
  if (!push) {
    if (const models::Json* o = member(source, kOriginKey)) {
      if (!o->is_string()) {
        return Err(fmt::format("Bucket '{}' has a non-string $qx.sync.origin: {}", source.id,
                               models::json::to_text(*o)));
      }
      origin = o->get_ref<const std::string&>();
    }
  }
  const std::string base(base_id(source.id));
  const std::string raw_id = push ? source.id : fmt::format("{}-synced-from-{}", base, origin);
  // Three outcomes: a bucket, no value when it does not exist, or an error that ends the search.
  // Taking any other failure for absence could create a second bucket beside the existing one.
  auto lookup = [&](const std::string& id) -> std::optional<TextResult<models::Bucket>> {
    auto found = dest.get_bucket(id);
    if (found) return TextResult<models::Bucket>(std::move(*found));
    if (found.error().kind == datastore::DatastoreError::Kind::kNoSuchBucket) return std::nullopt;
    return TextResult<models::Bucket>(
        Err(fmt::format("Failed to get bucket '{}': {}", id, found.error().debug())));
  };
  if (auto r = lookup(raw_id)) return std::move(*r);

  const std::string sanitized_host = sanitize_origin(source.hostname);
  const std::string sanitized_origin = sanitize_origin(origin);
  const std::string candidate =
      push ? source.id : fmt::format("{}-synced-from-{}", base, sanitized_origin);
  // Both names matter: the host goes into the created bucket's hostname, the origin into its id.
  // The test comes after the first lookup, so a bucket that already exists under the raw name is
  // still used.
  if (!push && (sanitized_host == "unknown" || candidate.ends_with("-synced-from-unknown"))) {
    return Err(fmt::format(
        "Bucket '{}' hostname sanitizes to the unknown sentinel; refusing to sync it without "
        "provenance",
        source.id));
  }
  if (candidate != raw_id) {
    if (auto r = lookup(candidate)) return std::move(*r);
  }
  // Catches buckets named after another spelling of the origin: with origin "My Mac", one recorded
  // as "MY MAC" is missed by both lookups, yet both spellings sanitise to "my_mac".
  if (!push) {
    auto all = dest.get_buckets();
    if (!all) {
      return Err(fmt::format("Failed to list dest buckets for origin scan: {}",
                             models::json::debug_quote(all.error())));
    }
    std::vector<const models::Bucket*> matches;
    for (const auto& [id, b] : *all) {
      if (matches_origin(base, sanitized_origin, b)) matches.push_back(&b);
    }
    if (matches.size() == 1) {
      log::info(kSyncTarget, "   \u21a9  Reusing pre-sanitization bucket '{}' for '{}'",
                matches[0]->id, source.id);
      return *matches[0];
    }
    if (matches.size() > 1) {
      std::string ids = "[";
      for (const auto* m : matches) {
        if (ids.size() > 1) ids += ", ";
        ids += models::json::debug_quote(m->id);
      }
      ids += "]";
      return Err(fmt::format(
          "Cannot resolve destination for '{}': {} pre-sanitization buckets share sanitized "
          "origin '{}': {}; deduplicate manually",
          source.id, matches.size(), sanitized_origin, ids));
    }
  }
  models::Bucket created = source;
  created.id = candidate;
  created.hostname = sanitized_host;
  // Without the origin key a pushed bucket cannot satisfy matches_origin. A pull records the
  // origin unsanitised, since matches_origin sanitises it when comparing.
  if (push) {
    created.data.erase(std::string(kOriginKey));
    created.data.erase(std::string(kOriginDeviceKey));
  } else {
    created.data[std::string(kOriginKey)] = origin;
    if (device) created.data[std::string(kOriginDeviceKey)] = *device;
  }
  if (auto r = dest.create_bucket(created); !r) {
    return Err(fmt::format("Failed to create bucket '{}': {}", candidate, r.error().debug()));
  }
  // If this read fails the bucket exists all the same, and the next run finds it by lookup instead
  // of creating it again.
  auto back = dest.get_bucket(candidate);
  if (!back) {
    return Err(fmt::format("Failed to read back bucket '{}': {}", candidate, back.error().debug()));
  }
  return std::move(*back);
}

}  // namespace qx::sync::engine
