#include "query/query_error.h"

#include "query/token.h"

namespace qx::query {

std::string_view kind_name(QueryError::Kind kind) {
  switch (kind) {
    case QueryError::Kind::ParsingError:
      return "ParsingError";
    case QueryError::Kind::EmptyQuery:
      return "EmptyQuery";
    case QueryError::Kind::VariableNotDefined:
      return "VariableNotDefined";
    case QueryError::Kind::MathError:
      return "MathError";
    case QueryError::Kind::InvalidType:
      return "InvalidType";
    case QueryError::Kind::InvalidFunctionParameters:
      return "InvalidFunctionParameters";
    case QueryError::Kind::TimeIntervalError:
      return "TimeIntervalError";
    case QueryError::Kind::BucketNotFound:
      return "BucketNotFound";
    case QueryError::Kind::BucketQueryError:
      return "BucketQueryError";
    case QueryError::Kind::RegexCompileError:
      return "RegexCompileError";
    case QueryError::Kind::TimeBudgetExceeded:
      return "TimeBudgetExceeded";
  }
  return "InvalidType";
}

std::string QueryError::to_string() const {
  if (kind == Kind::EmptyQuery) return "EmptyQuery";
  std::string out(kind_name(kind));
  out += '(';
  out += quote_debug(message);
  out += ')';
  return out;
}

}  // namespace qx::query
