/*
 * Runs a parsed query: interpret_program seeds a fresh environment with the period and the
 * built-ins, evaluates the statements in order and hands back what was bound to RETURN.
 * Evaluator::eval dispatches on the node kind and recurses; operands, items and arguments pass
 * their values upwards, while assignments store them in the environment shared by the whole run.
 * The first error ends the run. Evaluation moves names and string literals out of the tree, so a
 * tree must be evaluated only once. A deadline, a copy budget and a nesting limit bound the work.
 */
#include "query/interpreter.h"

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include "query/call_args.h"
#include "query/functions/registry.h"
#include "query/last_use.h"

namespace qx::query {

namespace {

// `where` names the step that was about to start, for example "statement 2 of 5".
QueryError budget_exceeded(std::string_view where) {
  return QueryError::time_budget(
      fmt::format("query stopped before {}: time budget exceeded (split the query into shorter "
                  "timeperiods, or raise query_timeout_secs)",
                  where));
}

// A deadline without a value means no limit. The steady clock is used so that a change of the
// system time cannot shorten or extend a run.
bool deadline_passed(const Deadline& deadline) {
  return deadline.has_value() && std::chrono::steady_clock::now() >= *deadline;
}

// The most a run may copy out of its variables, over all its reads. Every way of growing a
// value without bound (x = x + x; x = [x, x]; x = concat(x, x);) copies what it reads, so this
// keeps a short query from exhausting the memory of the process.
constexpr std::size_t kCopyBudget = std::size_t{1} << 30;

QueryError too_deep() {
  return QueryError::invalid_type(
      fmt::format("Cannot build a list or dict nested deeper than {} levels", DataType::kMaxDepth));
}

// The kind of the left operand picks the operation and the right one must match it. Both are taken
// over, so strings and lists grow by moving, not copying. Appending items adds no nesting: [1] +
// [[2]] gives [1, [2]], as deep as the deeper operand, which is why no depth test is needed here.
QueryResult add(DataType left, DataType right) {
  switch (left.kind()) {
    case DataType::Kind::kNumber:
      if (!right.is_number()) {
        return Err(QueryError::invalid_type(
            "Cannot use + on something that is not a number with a number!"));
      }
      return DataType::number(left.as_number() + right.as_number());
    case DataType::Kind::kString:
      if (!right.is_string()) {
        // Intended: a string added to a non-string reports the list message.
        return Err(
            QueryError::invalid_type("Cannot use + on something that is not a list with a list!"));
      }
      left.as_string() += right.as_string();
      return left;
    case DataType::Kind::kList: {
      if (!right.is_list()) {
        return Err(
            QueryError::invalid_type("Cannot use + on something that is not a list with a list!"));
      }
      DataType::List items = std::move(left.as_list());
      DataType::List& tail = right.as_list();
      items.reserve(items.size() + tail.size());
      for (DataType& item : tail) items.push_back(std::move(item));
      return DataType::list(std::move(items));
    }
    default:
      return Err(QueryError::invalid_type(
          "Cannot use + on something that is not a number, list or string!"));
  }
}

QueryResult arithmetic(ExprKind op, const DataType& left, const DataType& right) {
  if (!left.is_number() || !right.is_number()) {
    // Intended: the one message of -, *, / and % names "sub"; clients match on its text.
    return Err(QueryError::invalid_type("Cannot sub something that is not a number!"));
  }
  double a = left.as_number();
  double b = right.as_number();
  switch (op) {
    case ExprKind::kSub:
      return DataType::number(a - b);
    case ExprKind::kMul:
      return DataType::number(a * b);
    case ExprKind::kDiv:
      // Negative zero compares equal to 0.0, so it is refused too.
      if (b == 0.0) return Err(QueryError::math_error("Tried to divide by zero!"));
      return DataType::number(a / b);
    default:
      // Handles %, the one operator left. fmod keeps the sign of the left operand: -7 % 3 gives
      // -1.
      return DataType::number(std::fmod(a, b));
  }
}

// The evaluation of one run: the environment, the store, the deadline and the reads whose
// value may be moved out of the environment.
class Evaluator {
 public:
  // Keeps references to the environment and the store, so both must outlive the evaluator. With an
  // empty `movable` set, eval_var copies on every read.
  Evaluator(VarEnv& env, const datastore::Datastore& store, Deadline deadline,
            std::unordered_set<const Expr*> movable = {})
      : env_(env), store_(store), deadline_(deadline), movable_(std::move(movable)) {}

  QueryResult eval(Expr& node) {
    switch (node.kind()) {
      case ExprKind::kAdd:
        return eval_binary(node, std::get<Expr::Add>(node.node));
      case ExprKind::kSub:
        return eval_binary(node, std::get<Expr::Sub>(node.node));
      case ExprKind::kMul:
        return eval_binary(node, std::get<Expr::Mul>(node.node));
      case ExprKind::kDiv:
        return eval_binary(node, std::get<Expr::Div>(node.node));
      case ExprKind::kMod:
        return eval_binary(node, std::get<Expr::Mod>(node.node));
      case ExprKind::kEqual:
        return eval_binary(node, std::get<Expr::Equal>(node.node));
      case ExprKind::kVar:
        return eval_var(node);
      case ExprKind::kAssign: {
        auto& assign = std::get<Expr::Assign>(node.node);
        // The name is moved out of the tree, one of the reasons why a statement cannot be
        // evaluated a second time.
        return bind(std::move(assign.name), *assign.value);
      }
      case ExprKind::kReturn:
        return bind("RETURN", *std::get<Expr::Return>(node.node).value);
      case ExprKind::kFunctionCall:
        return eval_call(std::get<Expr::FunctionCall>(node.node));
      case ExprKind::kIf:
        return eval_if(std::get<Expr::If>(node.node));
      case ExprKind::kBool:
        return DataType::boolean(std::get<Expr::Bool>(node.node).value);
      case ExprKind::kNumber:
        return DataType::number(std::get<Expr::Number>(node.node).value);
      case ExprKind::kString:
        return DataType::string(std::move(std::get<Expr::String>(node.node).value));
      case ExprKind::kList:
        return eval_list(std::get<Expr::List>(node.node));
      case ExprKind::kDict:
        return eval_dict(std::get<Expr::Dict>(node.node));
    }
    return DataType();
  }

 private:
  // Evaluates left before right, and a failure on the left means the right is never evaluated. The
  // template parameter only fits the node type; the operator is chosen at run time from the node
  // kind.
  template <ExprKind K>
  QueryResult eval_binary(Expr& node, Expr::Binary<K>& binary) {
    auto left = eval(*binary.left);
    if (!left) return left;
    auto right = eval(*binary.right);
    if (!right) return right;
    switch (node.kind()) {
      case ExprKind::kAdd:
        return add(std::move(*left), std::move(*right));
      case ExprKind::kEqual:
        return values_equal(*left, *right);
      default:
        return arithmetic(node.kind(), *left, *right);
    }
  }

  QueryResult eval_var(Expr& node) {
    const std::string& name = std::get<Expr::Var>(node.node).name;
    auto it = env_.find(name);
    if (it == env_.end()) return Err(QueryError::variable_not_defined(name));
    // Such a read takes the value without a copy and without charging the budget. None stays
    // behind under the name, so the variable remains defined. The set is keyed by node address, so
    // nodes must not be relocated between the building of the set and this lookup.
    if (movable_.count(&node) != 0) return std::exchange(it->second, DataType());
    std::size_t cost = it->second.footprint();
    // Written as a subtraction so that the sum cannot wrap; copied_ never exceeds the budget, so
    // the right side cannot either. With 1'073'741'000 bytes already copied, 824 are left, and a
    // value of 900 is refused before it is copied.
    if (cost > kCopyBudget - copied_) {
      return Err(QueryError::invalid_type(
          fmt::format("Cannot read variable {}: the query copies more than {} bytes of values",
                      name, kCopyBudget)));
    }
    copied_ += cost;
    return it->second.copy();
  }

  // The value is evaluated first, so on failure an earlier binding of the name stays as it was.
  // Assignments and returns both end here: a return merely binds RETURN and does not stop the run,
  // and a later one replaces its value.
  QueryResult bind(std::string name, Expr& value_node) {
    auto value = eval(value_node);
    if (!value) return value;
    env_.insert_or_assign(std::move(name), std::move(*value));
    return DataType();
  }

  QueryResult eval_list(Expr::List& list) {
    DataType::List items;
    items.reserve(list.items.size());
    for (Expr& item : list.items) {
      auto value = eval(item);
      if (!value) return value;
      items.push_back(std::move(*value));
    }
    DataType result = DataType::list(std::move(items));
    // Tested after building, as the depth follows from the items: items of depth 1000 make a list
    // of depth 1001, which is refused. Without this, nested literals assigned over and over could
    // exceed the stack in recursive walks.
    if (result.depth() > DataType::kMaxDepth) return Err(too_deep());
    return result;
  }

  QueryResult eval_dict(Expr::Dict& dict) {
    DataType::Dict entries;
    entries.reserve(dict.entries.size());
    for (auto& [key, value_node] : dict.entries) {
      auto value = eval(*value_node);
      if (!value) return value;
      entries.emplace(key, std::move(*value));
    }
    DataType result = DataType::dict(std::move(entries));
    if (result.depth() > DataType::kMaxDepth) return Err(too_deep());
    return result;
  }

  // Runs the block of the first branch whose condition is true and skips the rest. Conditions are
  // compared with true through values_equal, so there is no truthiness: a condition of 1 is a type
  // error, not a match. The results of the block's statements are dropped, and the whole chain
  // gives None.
  QueryResult eval_if(Expr::If& chain) {
    const DataType kTrue = DataType::boolean(true);
    for (Expr::Branch& branch : chain.branches) {
      auto condition = eval(*branch.condition);
      if (!condition) return condition;
      auto matched = values_equal(*condition, kTrue);
      if (!matched) return matched;
      if (!matched->as_bool()) continue;
      for (Expr& statement : branch.block) {
        // The loop in interpret_program looks at the clock only between top-level statements, so a
        // long block needs its own test.
        if (deadline_passed(deadline_)) {
          return Err(budget_exceeded("the next statement of an if block"));
        }
        auto result = eval(statement);
        if (!result) return result;
      }
      break;
    }
    return DataType();
  }

  QueryResult eval_call(Expr::FunctionCall& call) {
    // The arguments node must hold a list; std::get throws on any other kind.
    auto& args = std::get<Expr::List>(call.arguments->node).items;

    // Borrowing built-ins called with plain variables and literals read the values in place.
    if (auto it = env_.find(call.name); it != env_.end() && it->second.is_function()) {
      const auto* ref_fn = std::get_if<QueryRefFn>(&it->second.as_function().fn);
      // On this path the arguments bypass eval_var, so reading a large variable for print or
      // contains is neither copied nor charged to the copy budget.
      if (ref_fn != nullptr && simple_args(args)) {
        QueryRefFn fn = *ref_fn;
        auto prepared = eval_simple_args(args, env_);
        if (!prepared) return Err(std::move(prepared.error()));
        return fn(arg_views(*prepared), env_, store_);
      }
    }

    std::vector<DataType> values;
    values.reserve(args.size());
    for (Expr& arg : args) {
      auto value = eval(arg);
      if (!value) return value;
      values.push_back(std::move(*value));
    }
    // Looked up afresh after the arguments, since evaluating them may change the environment and
    // invalidate an earlier iterator. It also means that a failing argument is reported before an
    // unknown function name.
    auto it = env_.find(call.name);
    if (it == env_.end()) return Err(QueryError::variable_not_defined(call.name));
    if (!it->second.is_function()) return Err(QueryError::invalid_type(call.name));
    const auto& fn = it->second.as_function().fn;
    if (const auto* owning = std::get_if<QueryFn>(&fn)) {
      QueryFn f = *owning;
      return f(std::move(values), env_, store_);
    }
    QueryRefFn f = std::get<QueryRefFn>(fn);
    // The views point into `values`, which lives until the call has returned.
    return f(list_views(values), env_, store_);
  }

  VarEnv& env_;
  const datastore::Datastore& store_;
  Deadline deadline_;
  std::unordered_set<const Expr*> movable_;
  std::size_t copied_ = 0;  // bytes copied out of variables so far
};

}  // namespace

// Kinds must match at the top level only: 1 == "a" is an error, while [1] == ["a"] is plain false,
// because equals treats inner differences of kind as unequal. Two functions cannot be compared at
// all.
QueryResult values_equal(const DataType& a, const DataType& b) {
  if (a.kind() == b.kind() && !a.is_function()) return DataType::boolean(a.equals(b));
  return Err(QueryError::invalid_type(fmt::format(
      "Cannot compare values of different types {} and {}", a.debug_text(), b.debug_text())));
}

// Evaluates a single node against the caller's environment, which keeps any bindings made. No
// reads are marked as movable, so variables are not emptied. The deadline is looked at only inside
// if blocks, not before the node itself.
QueryResult interpret_expr(VarEnv& env, const datastore::Datastore& store, Expr& node,
                           Deadline deadline) {
  return Evaluator(env, store, deadline).eval(node);
}

QueryResult interpret_program(Program program, const models::TimeInterval& interval,
                              const datastore::Datastore& store, Deadline deadline) {
  VarEnv env;
  env.emplace("TIMEINTERVAL", DataType::string(interval.to_string()));
  fill_env(env);

  std::vector<Expr>& statements = program.statements;
  // The movable reads are worked out over the whole program before anything runs, and are tied to
  // the addresses of these nodes; `statements` must therefore not be resized or reordered from
  // here on.
  Evaluator evaluator(env, store, deadline, movable_reads(statements));
  const std::size_t count = statements.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (deadline_passed(deadline)) {
      return Err(budget_exceeded(fmt::format("statement {} of {}", i + 1, count)));
    }
    auto result = evaluator.eval(statements[i]);
    if (!result) return result;
  }

  // Taking the node out of the map lets the result be moved instead of copied, however large it
  // is. A program that never bound RETURN, an empty one included, ends as an empty query.
  auto node = env.extract("RETURN");
  if (node.empty()) return Err(QueryError::empty_query());
  return std::move(node.mapped());
}

}  // namespace qx::query
