/*
 * Gives query errors their text form: a fixed name for each kind, followed by the quoted message.
 * The rendering builds on the name lookup, so a new kind needs its case there to appear under its
 * own name.
 */
#include "query/query_error.h"

#include "query/token.h"

namespace qx::query {

std::string_view kind_name(QueryError::Kind kind) {
  switch (kind) {
    case QueryError::Kind::kParsingError:
      return "ParsingError";
    case QueryError::Kind::kEmptyQuery:
      return "EmptyQuery";
    case QueryError::Kind::kVariableNotDefined:
      return "VariableNotDefined";
    case QueryError::Kind::kMathError:
      return "MathError";
    case QueryError::Kind::kInvalidType:
      return "InvalidType";
    case QueryError::Kind::kInvalidFunctionParameters:
      return "InvalidFunctionParameters";
    case QueryError::Kind::kTimeIntervalError:
      return "TimeIntervalError";
    case QueryError::Kind::kBucketNotFound:
      return "BucketNotFound";
    case QueryError::Kind::kBucketQueryError:
      return "BucketQueryError";
    case QueryError::Kind::kRegexCompileError:
      return "RegexCompileError";
    case QueryError::Kind::kTimeBudgetExceeded:
      return "TimeBudgetExceeded";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // about a kind the switch misses.
  return "InvalidType";
}

std::string QueryError::to_string() const {
  // This kind carries no message, so it is written without parentheses.
  if (kind == Kind::kEmptyQuery) return "EmptyQuery";
  std::string out(kind_name(kind));
  out += '(';
  out += quote_debug(message);
  out += ')';
  return out;
}

}  // namespace qx::query
