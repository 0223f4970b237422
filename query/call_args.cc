/*
 * Prepares call arguments as pointers to values, so that variables need not be copied. simple_args
 * decides whether a list qualifies, eval_simple_args turns it into ArgValues, and arg_views makes
 * the pointer list from those. Arguments already evaluated to a plain vector go through list_views
 * instead.
 */
#include "query/call_args.h"

#include <utility>

namespace qx::query {

// An empty list qualifies. One nested call, operator, list or dict disqualifies the whole list.
bool simple_args(const std::vector<Expr>& args) {
  for (const Expr& arg : args) {
    switch (arg.kind()) {
      case ExprKind::kVar:
      case ExprKind::kBool:
      case ExprKind::kNumber:
      case ExprKind::kString:
        break;
      default:
        return false;
    }
  }
  return true;
}

Result<std::vector<ArgValue>, QueryError> eval_simple_args(std::vector<Expr>& args,
                                                           const VarEnv& env) {
  std::vector<ArgValue> out;
  out.reserve(args.size());
  for (Expr& arg : args) {
    if (auto* var = std::get_if<Expr::Var>(&arg.node)) {
      auto it = env.find(var->name);
      // Strings of earlier arguments have already been moved out of the tree when this error is
      // returned.
      if (it == env.end()) return Err(QueryError::variable_not_defined(var->name));
      out.emplace_back(&it->second);
    } else if (auto* b = std::get_if<Expr::Bool>(&arg.node)) {
      out.emplace_back(DataType::boolean(b->value));
    } else if (auto* n = std::get_if<Expr::Number>(&arg.node)) {
      out.emplace_back(DataType::number(n->value));
    } else if (auto* s = std::get_if<Expr::String>(&arg.node)) {
      // The move empties the literal's node, so the same argument nodes can't be evaluated a
      // second time.
      out.emplace_back(DataType::string(std::move(s->value)));
    }
  }
  return out;
}

std::vector<const DataType*> arg_views(const std::vector<ArgValue>& args) {
  std::vector<const DataType*> out;
  out.reserve(args.size());
  // For a literal the pointer leads into args itself, so that vector must stay alive and unchanged
  // while the views are used.
  for (const ArgValue& arg : args) out.push_back(&arg.get());
  return out;
}

std::vector<const DataType*> list_views(const std::vector<DataType>& args) {
  std::vector<const DataType*> out;
  out.reserve(args.size());
  for (const DataType& arg : args) out.push_back(&arg);
  return out;
}

}  // namespace qx::query
