/*
 * Works in two passes over the top-level statements. The first walks each statement's tree and
 * records how often each name is read and at which node, along with the last statement that reads
 * it. The second uses those tables to pick the nodes whose value may be moved. Names are views
 * into the trees and the results are node addresses, so the statements must stay in place while
 * either is in use.
 */
#include "query/last_use.h"

#include <string>
#include <unordered_map>
#include <variant>

namespace qx::query {

namespace {

struct Reads {
  std::unordered_map<std::string_view, int> count;             // Var and call names
  std::unordered_map<std::string_view, const Expr*> var_node;  // the last Var node
};

// Walks one tree; the parser bounds its depth, so recursion is safe.
void collect(const Expr& node, Reads& reads) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Var>) {
          ++reads.count[n.name];
          reads.var_node[n.name] = &node;
        } else if constexpr (std::is_same_v<N, Expr::Assign>) {
          collect(*n.value, reads);
        } else if constexpr (std::is_same_v<N, Expr::FunctionCall>) {
          // A call reads the variable that holds the function, so it counts, but it records no
          // node and is never movable itself.
          ++reads.count[n.name];
          collect(*n.arguments, reads);
        } else if constexpr (std::is_same_v<N, Expr::If>) {
          for (const auto& branch : n.branches) {
            collect(*branch.condition, reads);
            for (const Expr& statement : branch.block) collect(statement, reads);
          }
        } else if constexpr (std::is_same_v<N, Expr::Return>) {
          collect(*n.value, reads);
        } else if constexpr (std::is_same_v<N, Expr::List>) {
          for (const Expr& item : n.items) collect(item, reads);
        } else if constexpr (std::is_same_v<N, Expr::Dict>) {
          for (const auto& [key, value] : n.entries) collect(*value, reads);
        } else if constexpr (std::is_same_v<N, Expr::Bool> || std::is_same_v<N, Expr::Number> ||
                             std::is_same_v<N, Expr::String>) {
        } else {
          // The remaining kinds are binary operators; a new kind without left and right fails to
          // compile here.
          collect(*n.left, reads);
          collect(*n.right, reads);
        }
      },
      node.node);
}

}  // namespace

std::unordered_set<const Expr*> movable_reads(const std::vector<Expr>& statements) {
  std::vector<Reads> reads(statements.size());
  std::unordered_map<std::string_view, std::size_t> last_read;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    collect(statements[i], reads[i]);
    // Indices ascend, so the last write leaves the latest statement that reads the name, including
    // reads inside if blocks.
    for (const auto& [name, count] : reads[i].count) last_read[name] = i;
  }

  std::unordered_set<const Expr*> movable;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const Expr& statement = statements[i];
    if (statement.kind() == ExprKind::kIf) continue;
    const auto* assign = std::get_if<Expr::Assign>(&statement.node);
    for (const auto& [name, node] : reads[i].var_node) {
      if (name == "TIMEINTERVAL" || name == "RETURN") continue;
      // With two reads, as in x + x, moving one would leave the other without its value.
      if (reads[i].count.at(name) != 1) continue;
      bool overwritten = assign != nullptr && assign->name == name;
      // In "a = f(a); b = a;" the a in statement 0 is movable although statement 1 reads a,
      // because the assignment refills it first.
      if (overwritten || last_read.at(name) == i) movable.insert(node);
    }
  }
  return movable;
}

}  // namespace qx::query
