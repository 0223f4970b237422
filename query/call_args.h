// Argument preparation for calls of borrowing built-ins (QueryRefFn): plain variables are read
// in place, literals get a value of their own. Views never outlive the call they were made for.
#pragma once

#include <variant>
#include <vector>

#include "platform/result.h"
#include "query/ast.h"
#include "query/data_type.h"
#include "query/query_error.h"

namespace qx::query {

// One prepared argument: a view of a value held in the VarEnv, or a value made from a literal.
class ArgValue {
 public:
  explicit ArgValue(const DataType* view) : value_(view) {}
  explicit ArgValue(DataType own) : value_(std::move(own)) {}

  const DataType& get() const {
    if (const auto* view = std::get_if<const DataType*>(&value_)) return **view;
    return std::get<DataType>(value_);
  }

 private:
  std::variant<const DataType*, DataType> value_;
};

// True when every argument is a variable or a Bool, Number or String literal.
bool simple_args(const std::vector<Expr>& args);

// The arguments in order: a variable as a view of its value in `env`, a literal as its own
// value (strings moved out of the tree). Errors: VariableNotDefined naming the first variable
// that is not bound. Only for arguments that simple_args() accepts.
Result<std::vector<ArgValue>, QueryError> eval_simple_args(std::vector<Expr>& args,
                                                           const VarEnv& env);

// Views of the prepared arguments, in order.
std::vector<const DataType*> arg_views(const std::vector<ArgValue>& args);

// Views of the elements of an evaluated argument list, in order.
std::vector<const DataType*> list_views(const std::vector<DataType>& args);

}  // namespace qx::query
