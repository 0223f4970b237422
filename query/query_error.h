// QueryError: the error kinds of the query language, each with its one message, and the one
// text form that the query route logs and sends to clients. A value type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qx::query {

struct QueryError {
  enum class Kind : std::uint8_t {
    kParsingError,        // the text form of the SyntaxError
    kEmptyQuery,          // no message: the program left RETURN unset
    kVariableNotDefined,  // the variable's or function's name
    kMathError,           // "Tried to divide by zero!"
    kInvalidType,         // operator and comparison type errors; a called non-function; a function
                          // value in a result that is written out
    kInvalidFunctionParameters,  // argument counts and conversions of the built-ins
    kTimeIntervalError,          // TIMEINTERVAL missing, not a string or not an interval
    kBucketNotFound,             // query_bucket and find_bucket on a missing bucket
    kBucketQueryError,           // other store failures of the bucket functions
    kRegexCompileError,          // a rule or filter pattern that does not compile
    kTimeBudgetExceeded,         // the deadline passed between statements
  };

  Kind kind = Kind::kEmptyQuery;
  std::string message;  // empty for EmptyQuery

  static QueryError parsing_error(std::string text) {
    return {Kind::kParsingError, std::move(text)};
  }
  static QueryError empty_query() { return {Kind::kEmptyQuery, {}}; }
  static QueryError variable_not_defined(std::string name) {
    return {Kind::kVariableNotDefined, std::move(name)};
  }
  static QueryError math_error(std::string text) { return {Kind::kMathError, std::move(text)}; }
  static QueryError invalid_type(std::string text) { return {Kind::kInvalidType, std::move(text)}; }
  static QueryError invalid_params(std::string text) {
    return {Kind::kInvalidFunctionParameters, std::move(text)};
  }
  static QueryError time_interval(std::string text) {
    return {Kind::kTimeIntervalError, std::move(text)};
  }
  static QueryError bucket_not_found(std::string text) {
    return {Kind::kBucketNotFound, std::move(text)};
  }
  static QueryError bucket_query(std::string text) {
    return {Kind::kBucketQueryError, std::move(text)};
  }
  static QueryError regex_compile(std::string text) {
    return {Kind::kRegexCompileError, std::move(text)};
  }
  static QueryError time_budget(std::string text) {
    return {Kind::kTimeBudgetExceeded, std::move(text)};
  }

  // EmptyQuery alone; otherwise the kind name and the message as a quoted string in
  // parentheses: MathError("Tried to divide by zero!").
  std::string to_string() const;

  friend bool operator==(const QueryError&, const QueryError&) = default;
};

// "ParsingError", "EmptyQuery", …
std::string_view kind_name(QueryError::Kind kind);

}  // namespace qx::query
