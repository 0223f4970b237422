// DataType: the one value type of the query language (literals, variables, arguments, results),
// its JSON writer, its text form and the conversions that the built-ins apply to their
// arguments. A value owns its payload entirely; copies are explicit (copy()) and deep. Values
// belong to one query run on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "models/event.h"
#include "models/json_value.h"
#include "platform/result.h"
#include "query/query_error.h"
#include "transform/classify.h"

namespace qx::datastore {
class Datastore;
}

namespace qx::query {

class DataType;

// The environment of one query run: variable name to value.
using VarEnv = std::unordered_map<std::string, DataType>;
using QueryResult = Result<DataType, QueryError>;

// An owning built-in: takes the evaluated argument list over.
using QueryFn = QueryResult (*)(std::vector<DataType> args, const VarEnv& env,
                                const datastore::Datastore& store);
// A borrowing built-in: reads the argument values in place, in argument order.
using QueryRefFn = QueryResult (*)(const std::vector<const DataType*>& args, const VarEnv& env,
                                   const datastore::Datastore& store);

class DataType {
 public:
  enum class Kind : std::uint8_t {
    kNone,
    kBool,
    kNumber,
    kString,
    kEvent,
    kList,
    kDict,
    kFunction
  };

  using List = std::vector<DataType>;
  using Dict = std::unordered_map<std::string, DataType>;
  struct Function {
    std::string name;  // the registered name
    std::variant<QueryFn, QueryRefFn> fn;
  };

  // Deepest nesting of lists and dicts a value may have (a list of numbers has depth 1). The
  // interpreter refuses to build deeper values, so that every recursive walk over a value
  // (writing, text form, equality, copy, destruction) stays within a bounded stack.
  static constexpr std::uint32_t kMaxDepth = 1000;

  DataType() = default;  // None
  static DataType none() { return DataType(); }
  static DataType boolean(bool value) { return DataType(Value(std::in_place_index<1>, value)); }
  static DataType number(double value) { return DataType(Value(std::in_place_index<2>, value)); }
  static DataType string(std::string value) {
    return DataType(Value(std::in_place_index<3>, std::move(value)));
  }
  static DataType event(models::Event value) {
    return DataType(Value(std::in_place_index<4>, std::move(value)));
  }
  static DataType list(List items);
  static DataType dict(Dict entries);
  static DataType function(std::string name, QueryFn fn) {
    return DataType(Value(std::in_place_index<7>, Function{std::move(name), fn}));
  }
  static DataType function(std::string name, QueryRefFn fn) {
    return DataType(Value(std::in_place_index<7>, Function{std::move(name), fn}));
  }

  DataType(DataType&&) noexcept = default;
  DataType& operator=(DataType&&) noexcept = default;
  DataType(const DataType&) = delete;
  DataType& operator=(const DataType&) = delete;
  // Out of line: inlined into every caller, GCC 12 reports false -Wfree-nonheap-object errors
  // on the destruction of moved-from values in optimised builds.
  ~DataType();

  // A deep copy; a function value keeps its name and refers to the same function.
  DataType copy() const;
  static List copy_list(const List& items);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_none() const { return kind() == Kind::kNone; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_event() const { return kind() == Kind::kEvent; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_dict() const { return kind() == Kind::kDict; }
  bool is_function() const { return kind() == Kind::kFunction; }

  // Accessors of the payload; the kind must match.
  bool as_bool() const { return std::get<1>(value_); }
  double as_number() const { return std::get<2>(value_); }
  const std::string& as_string() const { return std::get<3>(value_); }
  std::string& as_string() { return std::get<3>(value_); }
  const models::Event& as_event() const { return std::get<4>(value_); }
  models::Event& as_event() { return std::get<4>(value_); }
  const List& as_list() const { return std::get<5>(value_); }
  List& as_list() { return std::get<5>(value_); }
  const Dict& as_dict() const { return std::get<6>(value_); }
  Dict& as_dict() { return std::get<6>(value_); }
  const Function& as_function() const { return std::get<7>(value_); }

  // Nesting of lists and dicts: 0 for every other kind.
  std::uint32_t depth() const { return depth_; }

  // An estimate of the memory a deep copy takes, in bytes (walks the value).
  std::size_t footprint() const;

  // Appends the compact JSON text (dict keys sorted byte-wise, None as [], non-finite numbers
  // as null). Fails only on a function value anywhere inside: InvalidType "Query function was
  // unevaluated and was attempted to be serialized".
  Result<void, QueryError> serialize(std::string& out) const;

  // None(), Bool(true), Number(1), String(text), Event(…), List([…]), Dict({…}), Function(name).
  std::string debug_text() const;
  void append_debug_text(std::string& out) const;

  // Structural equality; never fails: different kinds, and function values, are unequal.
  bool equals(const DataType& other) const;

  // Conversions of the built-ins' arguments; they take the value over and move its contents.
  // Every failure is InvalidFunctionParameters unless stated.
  Result<models::Json, QueryError> to_json_value() &&;
  Result<std::vector<models::Json>, QueryError> to_json_value_list() &&;
  Result<std::vector<std::string>, QueryError> to_string_list() &&;
  Result<std::vector<models::Event>, QueryError> to_event_list() &&;
  // A rule in a rule list that does not compile gives RegexCompileError.
  Result<std::vector<transform::TagRule>, QueryError> to_tag_rules() &&;
  Result<std::vector<transform::CategoryRule>, QueryError> to_category_rules() &&;
  // The text of a String (copied); anything else fails with
  // "Expected function parameter of type String, list contains {}".
  Result<std::string, QueryError> to_string_arg() const;

 private:
  using Value =
      std::variant<std::monostate, bool, double, std::string, models::Event, List, Dict, Function>;
  explicit DataType(Value value, std::uint32_t depth = 0)
      : value_(std::move(value)), depth_(depth) {}

  Value value_;
  std::uint32_t depth_ = 0;
};

}  // namespace qx::query
