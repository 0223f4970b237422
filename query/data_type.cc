/*
 * Implements the query's dynamic value: deep copies, size estimates, comparison, two text forms
 * and the unpacking of function arguments into typed values. Most operations switch on the kind
 * and call themselves on the elements of lists and dicts. serialize produces JSON and can fail,
 * while debug_text accepts every kind and supplies the text of error messages. Conversions marked
 * && may leave the value emptied, because strings and events are moved out of it. The two rule
 * conversions share rule_tuples and differ in how they read the key and build the rule.
 */
#include "query/data_type.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "models/json/number_text.h"
#include "models/json/writer.h"
#include "query/rule_dict.h"
#include "query/token.h"

namespace qx::query {

namespace {

// "[a, b]" of the elements' text forms: inside a list's text form, and the "list contains" part
// of the rule-list messages.
void append_bracketed(const DataType::List& items, std::string& out) {
  // Works in turns with append_debug_text, which calls back here for nested lists. A list of true
  // and none gives "[Bool(true), None()]".
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    items[i].append_debug_text(out);
  }
  out += ']';
}

// Leaves out the "List(" wrapper that debug_text adds: a list holding true gives "[Bool(true)]"
// instead of "List([Bool(true)])".
std::string bracketed_debug(const DataType::List& items) {
  std::string out;
  append_bracketed(items, out);
  return out;
}

QueryError expected_list(const DataType& value) {
  return QueryError::invalid_params(
      fmt::format("Expected function parameter of type List, got {}", value.debug_text()));
}

// The rules of a list of (key, rule) tuples: each element a list whose first item `read_key`
// converts and whose second `make_rule` turns, with the key, into a rule. `key_name` names the
// first item in the messages ("tag", "category").
template <class Rule, class ReadKey, class MakeRule>
Result<std::vector<Rule>, QueryError> rule_tuples(const DataType& value, std::string_view key_name,
                                                  ReadKey read_key, MakeRule make_rule) {
  if (!value.is_list()) return Err(expected_list(value));
  std::vector<Rule> out;
  out.reserve(value.as_list().size());
  for (const DataType& element : value.as_list()) {
    if (!element.is_list()) {
      return Err(QueryError::invalid_params(
          fmt::format("Expected function parameter of type list of ({}, rule) tuples, got {}",
                      key_name, element.debug_text())));
    }
    const DataType::List& pair = element.as_list();
    // Built only on failure, so valid rules cost no formatting. It holds pair by reference and
    // must not outlive this loop step.
    auto pair_error = [&pair, key_name] {
      return QueryError::invalid_params(fmt::format(
          "Expected function parameter of type list of ({}, rule) tuples, list contains {}",
          key_name, bracketed_debug(pair)));
    };
    // The order of checks decides which error is reported: an element with a bad key and no rule
    // fails on the key, since the length is tested only after read_key. Items after the second are
    // ignored.
    if (pair.empty()) return Err(pair_error());
    auto key = read_key(pair[0]);
    if (!key) return Err(std::move(key.error()));
    if (pair.size() < 2) return Err(pair_error());
    auto rule = make_rule(std::move(*key), pair[1]);
    if (!rule) return Err(std::move(rule.error()));
    out.push_back(std::move(*rule));
  }
  return out;
}

}  // namespace

// The depth is one more than that of the deepest item: an empty list gets 1, and a list holding
// that list gets 2. It is taken before the items are moved into the value.
DataType DataType::list(List items) {
  std::uint32_t depth = 0;
  for (const DataType& item : items) depth = std::max(depth, item.depth());
  return DataType(Value(std::in_place_index<5>, std::move(items)), depth + 1);
}

DataType DataType::dict(Dict entries) {
  std::uint32_t depth = 0;
  for (const auto& [key, value] : entries) depth = std::max(depth, value.depth());
  // in_place_index picks the alternative by position, so reordering the alternatives of Value
  // means changing these numbers here, in list() and in copy().
  return DataType(Value(std::in_place_index<6>, std::move(entries)), depth + 1);
}

DataType::~DataType() = default;

DataType DataType::copy() const {
  switch (kind()) {
    case Kind::kNone:
      return DataType();
    case Kind::kBool:
      return boolean(as_bool());
    case Kind::kNumber:
      return number(as_number());
    case Kind::kString:
      return string(as_string());
    case Kind::kEvent:
      return event(as_event());
    case Kind::kList:
      // A copy has the same shape, so the stored depth is reused instead of being computed again
      // from the elements.
      return DataType(Value(std::in_place_index<5>, copy_list(as_list())), depth_);
    case Kind::kDict: {
      Dict entries;
      entries.reserve(as_dict().size());
      for (const auto& [key, value] : as_dict()) entries.emplace(key, value.copy());
      return DataType(Value(std::in_place_index<6>, std::move(entries)), depth_);
    }
    case Kind::kFunction:
      return DataType(Value(std::in_place_index<7>, as_function()));
  }
  return DataType();
}

// An estimate in bytes, not an exact heap size: allocator overhead and spare capacity are left
// out. A string of 10 bytes counts as sizeof(DataType) + 10.
std::size_t DataType::footprint() const {
  std::size_t bytes = sizeof(DataType);
  switch (kind()) {
    case Kind::kString:
      bytes += as_string().size();
      break;
    case Kind::kEvent:
      // Top-level members only: event data comes from the store, which bounds it.
      bytes += 128 * (1 + as_event().data.size());
      break;
    case Kind::kList:
      for (const DataType& item : as_list()) bytes += item.footprint();
      break;
    case Kind::kDict:
      // Each entry adds a flat 32 bytes besides its key and value, so the key "ab" costs 34 plus
      // the footprint of its value.
      for (const auto& [key, value] : as_dict()) bytes += 32 + key.size() + value.footprint();
      break;
    case Kind::kFunction:
      bytes += as_function().name.size();
      break;
    default:
      break;
  }
  return bytes;
}

DataType::List DataType::copy_list(const List& items) {
  List out;
  out.reserve(items.size());
  for (const DataType& item : items) out.push_back(item.copy());
  return out;
}

// Appends to out and does not roll back: when an element fails, the text written so far stays
// there, so a caller must discard out on error.
Result<void, QueryError> DataType::serialize(std::string& out) const {
  switch (kind()) {
    case Kind::kNone:
      // None is written as an empty array here, whereas to_json_value turns it into null.
      out += "[]";
      break;
    case Kind::kBool:
      out += as_bool() ? "true" : "false";
      break;
    case Kind::kNumber:
      models::json::write_double(out, as_number());
      break;
    case Kind::kString:
      models::json::write_string(out, as_string());
      break;
    case Kind::kEvent:
      as_event().serialize(out);
      break;
    case Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const DataType& item : as_list()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto r = item.serialize(out); !r) return r;
      }
      out.push_back(']');
      break;
    }
    case Kind::kDict: {
      // The entries are sorted by key through pointers, which copies no values and makes the
      // output independent of the map's own order.
      std::vector<const Dict::value_type*> entries;
      entries.reserve(as_dict().size());
      for (const auto& entry : as_dict()) entries.push_back(&entry);
      std::sort(entries.begin(), entries.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      out.push_back('{');
      bool first = true;
      for (const auto* entry : entries) {
        if (!first) out.push_back(',');
        first = false;
        models::json::write_string(out, entry->first);
        out.push_back(':');
        if (auto r = entry->second.serialize(out); !r) return r;
      }
      out.push_back('}');
      break;
    }
    // A function has no JSON form, so one anywhere inside a list or dict makes the whole
    // serialization fail.
    case Kind::kFunction:
      return Err(QueryError::invalid_type(
          "Query function was unevaluated and was attempted to be serialized"));
  }
  return {};
}

std::string DataType::debug_text() const {
  std::string out;
  append_debug_text(out);
  return out;
}

void DataType::append_debug_text(std::string& out) const {
  switch (kind()) {
    case Kind::kNone:
      out += "None()";
      return;
    case Kind::kBool:
      out += as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case Kind::kNumber:
      out += "Number(";
      out += models::json::plain_number(as_number());
      out += ')';
      return;
    case Kind::kString:
      // String values go in without quotes or escapes, while dict keys below pass through
      // quote_debug.
      out += "String(";
      out += as_string();
      out += ')';
      return;
    case Kind::kEvent:
      out += "Event(";
      out += as_event().debug();
      out += ')';
      return;
    case Kind::kList:
      out += "List(";
      append_bracketed(as_list(), out);
      out += ')';
      return;
    case Kind::kDict: {
      out += "Dict({";
      bool first = true;
      // Entries follow the map's iteration order, unlike in serialize, so two equal dicts may give
      // different texts.
      for (const auto& [key, value] : as_dict()) {
        if (!first) out += ", ";
        first = false;
        out += quote_debug(key);
        out += ": ";
        value.append_debug_text(out);
      }
      out += "})";
      return;
    }
    case Kind::kFunction:
      out += "Function(";
      out += as_function().name;
      out += ')';
      return;
  }
}

// Values of different kinds are unequal; nothing is converted, so the number 1 does not equal the
// string "1".
bool DataType::equals(const DataType& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::kNone:
      return true;
    case Kind::kBool:
      return as_bool() == other.as_bool();
    case Kind::kNumber:
      // Plain floating-point comparison: NaN is not equal to itself, and so a list holding NaN is
      // not equal to its own copy.
      return as_number() == other.as_number();
    case Kind::kString:
      return as_string() == other.as_string();
    case Kind::kEvent:
      return as_event().eq(other.as_event());
    case Kind::kList: {
      const List& a = as_list();
      const List& b = other.as_list();
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a[i].equals(b[i])) return false;
      }
      return true;
    }
    case Kind::kDict: {
      const Dict& a = as_dict();
      const Dict& b = other.as_dict();
      // With equal sizes and unique keys, finding each key of a in b is enough; b can't hold an
      // extra one.
      if (a.size() != b.size()) return false;
      for (const auto& [key, value] : a) {
        auto it = b.find(key);
        if (it == b.end() || !value.equals(it->second)) return false;
      }
      return true;
    }
    case Kind::kFunction:
      // Functions compare unequal even to themselves, which also makes a list or dict that holds
      // one unequal to its copy.
      return false;
  }
  return false;
}

// Converts recursively and moves strings out. Events, dicts, functions and non-finite numbers
// leave the switch and reach the error at the end.
Result<models::Json, QueryError> DataType::to_json_value() && {
  switch (kind()) {
    case Kind::kNone:
      return models::Json(nullptr);
    case Kind::kBool:
      return models::Json(as_bool());
    case Kind::kNumber:
      // JSON has no notation for infinity or NaN, so these are refused.
      if (std::isfinite(as_number())) return models::Json(as_number());
      break;
    case Kind::kString:
      return models::Json(std::move(as_string()));
    case Kind::kList: {
      models::Json array = models::Json::array();
      for (DataType& item : as_list()) {
        auto converted = std::move(item).to_json_value();
        // The inner error is passed on as it is, so the message names the nested value that failed
        // and not the whole list.
        if (!converted) return converted;
        array.push_back(std::move(*converted));
      }
      return array;
    }
    case Kind::kEvent:
    case Kind::kDict:
    case Kind::kFunction:
      break;
  }
  return Err(QueryError::invalid_params(fmt::format(
      "Query2 support for parsing values is limited, does not support parsing {}", debug_text())));
}

// Unlike to_json_value on a list, this gives a vector with one Json per element, and a value that
// is no list is an error.
Result<std::vector<models::Json>, QueryError> DataType::to_json_value_list() && {
  if (!is_list()) return Err(expected_list(*this));
  std::vector<models::Json> out;
  out.reserve(as_list().size());
  for (DataType& item : as_list()) {
    auto converted = std::move(item).to_json_value();
    if (!converted) return Err(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

Result<std::vector<std::string>, QueryError> DataType::to_string_list() && {
  if (!is_list()) return Err(expected_list(*this));
  std::vector<std::string> out;
  out.reserve(as_list().size());
  for (DataType& item : as_list()) {
    // Stops at the first element that is no string. The strings before it have already been moved
    // out, so the list is not usable after an error.
    if (!item.is_string()) {
      return Err(QueryError::invalid_params(fmt::format(
          "Expected function parameter of type String, list contains {}", item.debug_text())));
    }
    out.push_back(std::move(item.as_string()));
  }
  return out;
}

// An empty list gives an empty vector. As with strings, a failure part of the way leaves the
// earlier events moved out.
Result<std::vector<models::Event>, QueryError> DataType::to_event_list() && {
  if (!is_list()) return Err(expected_list(*this));
  std::vector<models::Event> out;
  out.reserve(as_list().size());
  for (DataType& item : as_list()) {
    if (!item.is_event()) {
      return Err(QueryError::invalid_params(
          fmt::format("Expected function parameter of type List of Events, list contains {}",
                      item.debug_text())));
    }
    out.push_back(std::move(item.as_event()));
  }
  return out;
}

// Copies the string and leaves the value intact, which lets rule_tuples call it on a const
// element.
Result<std::string, QueryError> DataType::to_string_arg() const {
  if (is_string()) return as_string();
  return Err(QueryError::invalid_params(
      fmt::format("Expected function parameter of type String, list contains {}", debug_text())));
}

Result<std::vector<transform::TagRule>, QueryError> DataType::to_tag_rules() && {
  return rule_tuples<transform::TagRule>(
      *this, "tag", [](const DataType& tag) { return tag.to_string_arg(); },
      [](std::string tag, const DataType& dict) -> Result<transform::TagRule, QueryError> {
        auto rule = rule_from_dict(dict);
        if (!rule) return Err(std::move(rule.error()));
        return transform::TagRule{std::move(tag), std::move(*rule)};
      });
}

Result<std::vector<transform::CategoryRule>, QueryError> DataType::to_category_rules() && {
  // to_string_list consumes its value but the element is const here, so a copy is converted. The
  // key must be a list of strings, such as ["Work", "Code"]; a single string is refused.
  return rule_tuples<transform::CategoryRule>(
      *this, "category", [](const DataType& path) { return path.copy().to_string_list(); },
      [](std::vector<std::string> path,
         const DataType& dict) -> Result<transform::CategoryRule, QueryError> {
        // The priority is read from the same dict before the rule, so when both are invalid the
        // priority's error is the one returned.
        auto priority = rule_priority(dict);
        if (!priority) return Err(std::move(priority.error()));
        auto rule = rule_from_dict(dict);
        if (!rule) return Err(std::move(rule.error()));
        return transform::CategoryRule{std::move(path), *priority, std::move(*rule)};
      });
}

}  // namespace qx::query
