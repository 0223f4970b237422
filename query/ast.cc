#include "query/ast.h"

#include <type_traits>

namespace qx::query {
namespace {

void take(std::unique_ptr<Expr>& child, std::vector<Expr>& out) {
  if (child) {
    out.push_back(std::move(*child));
    child.reset();
  }
}

void take(std::vector<Expr>& children, std::vector<Expr>& out) {
  for (Expr& child : children) out.push_back(std::move(child));
  children.clear();
}

// Moves the direct children of `node` to `out`, leaving it without any.
void take_children(Expr::Node& node, std::vector<Expr>& out) {
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (requires { n.left; }) {
          take(n.left, out);
          take(n.right, out);
        } else if constexpr (std::is_same_v<T, Expr::Assign> || std::is_same_v<T, Expr::Return>) {
          take(n.value, out);
        } else if constexpr (std::is_same_v<T, Expr::FunctionCall>) {
          take(n.arguments, out);
        } else if constexpr (std::is_same_v<T, Expr::If>) {
          for (Expr::Branch& branch : n.branches) {
            take(branch.condition, out);
            take(branch.block, out);
          }
          n.branches.clear();
        } else if constexpr (std::is_same_v<T, Expr::List>) {
          take(n.items, out);
        } else if constexpr (std::is_same_v<T, Expr::Dict>) {
          for (auto& [key, value] : n.entries) take(value, out);
          n.entries.clear();
        }
      },
      node);
}

// Kinds that never hold child nodes.
bool is_leaf(const Expr::Node& node) {
  switch (static_cast<ExprKind>(node.index())) {
    case ExprKind::kVar:
    case ExprKind::kBool:
    case ExprKind::kNumber:
    case ExprKind::kString:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Tear the tree down with an explicit stack: every node dies only after its children were
// moved out, so no destructor call nests more than one level.
Expr::~Expr() {
  if (is_leaf(node)) return;
  std::vector<Expr> pending;
  take_children(node, pending);
  while (!pending.empty()) {
    Expr next = std::move(pending.back());
    pending.pop_back();
    take_children(next.node, pending);
  }
}

Expr& Expr::operator=(Expr&& other) noexcept {
  if (this != &other) {
    if (!is_leaf(node)) {
      Expr old(std::move(node), span);  // the old tree dies without recursion
    }
    node = std::move(other.node);
    span = other.span;
  }
  return *this;
}

Expr reduce_variable(Token token, Span span) {
  return Expr(Expr::Var{std::move(token.text)}, span);
}

std::vector<Expr> reduce_empty_statement_list() { return {}; }

Expr::If merge_if_branches(Expr::If first, Expr::If second) {
  first.branches.reserve(first.branches.size() + second.branches.size());
  for (Expr::Branch& branch : second.branches) first.branches.push_back(std::move(branch));
  return first;
}

}  // namespace qx::query
