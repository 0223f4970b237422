// The canonical events query: the statements that leave in the query variable `events` the
// window events of one device, away time cut out and every event labelled with its category.
// Callers append their own statements (a sum, a grouping) and RETURN. Pure text functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qx::notify::client {

// One categorisation rule of the server setting "classes".
struct CategorySpec {
  std::string type;   // the rule kind ("regex", "none", ...)
  std::string regex;  // empty when the setting gives none
  bool ignore_case = false;
  friend bool operator==(const CategorySpec&, const CategorySpec&) = default;
};

// A category's name parts, top-level name first.
using CategoryPath = std::vector<std::string>;
using ClassRule = std::pair<CategoryPath, CategorySpec>;

struct DesktopBuckets {
  std::string window_bucket_id;
  std::string afk_bucket_id;
  // Window events whose app or title match it count as active even while away.
  std::optional<std::string> always_active_pattern;
};

struct SingleBucket {
  std::string single_bucket_id;  // events carrying an "app" field
};

struct CanonicalQueryParams {
  std::variant<DesktopBuckets, SingleBucket> form;
  std::vector<std::string> browser_bucket_ids;
  std::vector<ClassRule> classes;
  std::vector<CategoryPath> category_filter;  // empty: every category stays
  bool exclude_afk = false;
  bool include_audible = false;  // only with browser buckets and exclude_afk
};

// The statements joined by ";\n", without a final line feed. The text ends with ";" exactly
// when the categorise statement comes last (classes given, no category filter), which is when
// a caller may append statements after a line feed.
std::string canonical_events_query(const CanonicalQueryParams& params);

// The query-language literal of the class list:
// [[["Work"], {"type": "regex", "regex": "…", "ignore_case": false}], …]
std::string classes_query_literal(const std::vector<ClassRule>& classes);

// The text with every double quote preceded by a backslash, so that it stays one string
// literal of the query language (whose only escape is \"); nothing else changes.
std::string escape_query_string(std::string_view text);

}  // namespace qx::notify::client
