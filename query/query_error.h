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
    ParsingError,               // the text form of the SyntaxError
    EmptyQuery,                 // no message: the program left RETURN unset
    VariableNotDefined,         // the variable's or function's name
    MathError,                  // "Tried to divide by zero!"
    InvalidType,                // operator and comparison type errors; a called non-function
    InvalidFunctionParameters,  // argument counts and conversions of the built-ins
    TimeIntervalError,          // TIMEINTERVAL missing, not a string or not an interval
    BucketNotFound,             // query_bucket and find_bucket on a missing bucket
    BucketQueryError,           // other store failures of the bucket functions
    RegexCompileError,          // a rule or filter pattern that does not compile
    TimeBudgetExceeded,         // the deadline passed between statements
  };

  Kind kind = Kind::EmptyQuery;
  std::string message;  // empty for EmptyQuery

  static QueryError parsing_error(std::string text) {
    return {Kind::ParsingError, std::move(text)};
  }
  static QueryError empty_query() { return {Kind::EmptyQuery, {}}; }
  static QueryError variable_not_defined(std::string name) {
    return {Kind::VariableNotDefined, std::move(name)};
  }
  static QueryError math_error(std::string text) { return {Kind::MathError, std::move(text)}; }
  static QueryError invalid_type(std::string text) { return {Kind::InvalidType, std::move(text)}; }
  static QueryError invalid_params(std::string text) {
    return {Kind::InvalidFunctionParameters, std::move(text)};
  }
  static QueryError time_interval(std::string text) {
    return {Kind::TimeIntervalError, std::move(text)};
  }
  static QueryError bucket_not_found(std::string text) {
    return {Kind::BucketNotFound, std::move(text)};
  }
  static QueryError bucket_query(std::string text) {
    return {Kind::BucketQueryError, std::move(text)};
  }
  static QueryError regex_compile(std::string text) {
    return {Kind::RegexCompileError, std::move(text)};
  }
  static QueryError time_budget(std::string text) {
    return {Kind::TimeBudgetExceeded, std::move(text)};
  }

  // EmptyQuery alone; otherwise the kind name and the message as a quoted string in
  // parentheses: MathError("Tried to divide by zero!").
  std::string to_string() const;

  friend bool operator==(const QueryError&, const QueryError&) = default;
};

// "ParsingError", "EmptyQuery", …
std::string_view kind_name(QueryError::Kind kind);

}  // namespace qx::query
