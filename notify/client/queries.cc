/*
 * Builds the text of a query for the server, as assignments separated by semicolons and line
 * feeds. canonical_events_query starts from a single bucket or the desktop buckets, collects
 * statements in a vector and finishes with append_categories. The statements share query
 * variables: `events`, `not_afk` and `browser_events` must be assigned before a later statement
 * reads them, so the order of pushing matters.
 */
#include "notify/client/queries.h"

#include <fmt/format.h>

#include <array>
#include <initializer_list>

namespace qx::notify::client {
namespace {

struct Browser {
  // Searched for in bucket ids and also made part of variable names such as events_firefox, so it
  // must be fit for an identifier.
  std::string_view name;
  std::string_view apps;  // the window watcher's app names, as a compact JSON array
};

constexpr std::array<Browser, 6> kBrowsers = {{
    {"firefox",
     R"(["Firefox","Firefox.exe","firefox","firefox.exe","Firefox Developer Edition",)"
     R"("firefoxdeveloperedition","Firefox-esr","Firefox Beta","Nightly","org.mozilla.firefox"])"},
    {"chrome",
     R"(["Google Chrome","Google-chrome","chrome.exe","google-chrome-stable","Chromium",)"
     R"("Chromium-browser","Chromium-browser-chromium","chromium.exe","Google-chrome-beta",)"
     R"("Google-chrome-unstable","Brave-browser"])"},
    {"opera", R"(["opera.exe","Opera"])"},
    {"brave", R"(["brave.exe"])"},
    {"edge", R"(["msedge.exe","Microsoft Edge"])"},
    {"vivaldi", R"(["Vivaldi-stable","Vivaldi-snapshot","vivaldi.exe"])"},
}};

// "text" with its quotes escaped.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  out += escape_query_string(text);
  out += '"';
}

// `open` "a"`sep`"b" `close`
void append_path(std::string& out, const CategoryPath& path, std::string_view sep) {
  out += '[';
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += sep;
    append_quoted(out, path[i]);
  }
  out += ']';
}

std::string joined(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& line : lines) {
    // The separator goes between lines, so the caller adds the one after the last.
    if (!out.empty()) out += ";\n";
    out += line;
  }
  return out;
}

std::string bucket_events(std::string_view bucket_id) {
  return fmt::format("flood(query_bucket(find_bucket(\"{}\")))", escape_query_string(bucket_id));
}

std::string browser_element(const std::vector<std::string>& bucket_ids) {
  std::string out = "browser_events = [];";
  for (const auto& id : bucket_ids) {
    for (const Browser& b : kBrowsers) {
      // The search is case-sensitive and does not stop at the first hit: an id holding both
      // "chrome" and "brave" gets a block for each. Two ids of one browser reuse its variables,
      // which loses nothing because the earlier block is already concatenated into browser_events.
      if (id.find(b.name) == std::string::npos) continue;
      out += '\n';
      out += joined({
          fmt::format("events_{} = flood(query_bucket(\"{}\"))", b.name, escape_query_string(id)),
          fmt::format("window_{} = filter_keyvals(events, \"app\", {})", b.name, b.apps),
          fmt::format("events_{0} = filter_period_intersect(events_{0}, window_{0})", b.name),
          fmt::format("events_{0} = split_url_events(events_{0})", b.name),
          fmt::format("browser_events = concat(browser_events, events_{})", b.name),
          "browser_events = sort_by_timestamp(browser_events)",
      });
      out += ';';
    }
  }
  // The join after the element adds the last separator.
  if (out.back() == ';' && out != "browser_events = [];") out.pop_back();
  return out;
}

// The statements after the form's own: categorisation and the category filter.
void append_categories(std::vector<std::string>& statements, const CanonicalQueryParams& p) {
  if (!p.classes.empty()) {
    statements.push_back(
        fmt::format("events = categorize(events, {});", classes_query_literal(p.classes)));
  }
  // The filter looks at "$category", so it follows the categorisation. Each element is a whole
  // path: {"Work"} and {"Media", "Games"} give [["Work"],["Media","Games"]].
  if (!p.category_filter.empty()) {
    std::string filter = "[";
    for (size_t i = 0; i < p.category_filter.size(); ++i) {
      if (i > 0) filter += ',';
      append_path(filter, p.category_filter[i], ",");
    }
    filter += ']';
    statements.push_back(fmt::format("events = filter_keyvals(events, \"$category\", {})", filter));
  }
}

}  // namespace

std::string escape_query_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The path {"Work", "Video"} with the regex Kdenlive, case-sensitive, becomes [[["Work", "Video"],
// {"type": "regex", "regex": "Kdenlive", "ignore_case": false}]].
std::string classes_query_literal(const std::vector<ClassRule>& classes) {
  std::string out = "[";
  for (size_t i = 0; i < classes.size(); ++i) {
    const auto& [path, rule] = classes[i];
    if (i > 0) out += ", ";
    out += '[';
    append_path(out, path, ", ");
    out += ", {\"type\": ";
    append_quoted(out, rule.type);
    // A "none" rule is written with its type and ignore_case alone.
    if (rule.type != "none") {
      out += ", \"regex\": ";
      append_quoted(out, rule.regex);
    }
    out += rule.ignore_case ? ", \"ignore_case\": true}]" : ", \"ignore_case\": false}]";
  }
  out += ']';
  return out;
}

std::string canonical_events_query(const CanonicalQueryParams& p) {
  std::vector<std::string> statements;
  if (const auto* single = std::get_if<SingleBucket>(&p.form)) {
    statements.push_back("events = " + bucket_events(single->single_bucket_id));
    // The afk, browser and audible settings have no effect on this form; the categories below
    // still apply to it.
    statements.push_back("events = merge_events_by_keys(events, [\"app\"])");
  } else {
    const auto& desktop = std::get<DesktopBuckets>(p.form);
    statements.push_back("events = " + bucket_events(desktop.window_bucket_id));
    if (p.exclude_afk) {
      std::string afk = joined({
          "not_afk = " + bucket_events(desktop.afk_bucket_id),
          "not_afk = filter_keyvals(not_afk, \"status\", [\"not-afk\"])",
      });
      // Windows whose app or title matches the pattern count as active even where the afk bucket
      // says otherwise. The temporary variable is reused, so the app matches must be merged before
      // the title filter replaces them.
      if (desktop.always_active_pattern) {
        std::string pattern = escape_query_string(*desktop.always_active_pattern);
        afk += ";\n";
        afk += joined({
            fmt::format("not_treat_as_afk = filter_keyvals_regex(events, \"app\", \"{}\")",
                        pattern),
            "not_afk = period_union(not_afk, not_treat_as_afk)",
            fmt::format("not_treat_as_afk = filter_keyvals_regex(events, \"title\", \"{}\")",
                        pattern),
            "not_afk = period_union(not_afk, not_treat_as_afk)",
        });
      }
      statements.push_back(std::move(afk));
    }
    if (!p.browser_bucket_ids.empty()) {
      statements.push_back(browser_element(p.browser_bucket_ids));
      // Audible browser time joins the active time only where `not_afk` exists.
      if (p.include_audible && p.exclude_afk) {
        statements.push_back(joined({
            "audible_events = filter_keyvals(browser_events, \"audible\", [true])",
            "not_afk = period_union(not_afk, audible_events)",
        }));
      }
    }
    // Comes after the pattern and browser statements, which need the window events uncut; done
    // earlier, the time they add to `not_afk` would already be missing from `events`.
    if (p.exclude_afk) statements.push_back("events = filter_period_intersect(events, not_afk)");
  }
  append_categories(statements, p);
  std::string out;
  for (const auto& s : statements) {
    if (!out.empty()) out += ";\n";
    out += s;
  }
  return out;
}

}  // namespace qx::notify::client
