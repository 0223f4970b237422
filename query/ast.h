// The query syntax tree: every statement and expression is one `Expr` node, a tagged union of
// sixteen kinds (the variant index is the kind's number) with the `Span` of its text. A node owns
// its children exclusively; destroying a tree never recurses, however deep it is. The parser
// bounds nesting at kMaxNesting levels, so walking a parsed tree recursively is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "query/span.h"
#include "query/token.h"

namespace qx::query {

// Deepest tree (and deepest bracket nesting) that the parser accepts.
inline constexpr std::size_t kMaxNesting = 1000;

enum class ExprKind : std::uint8_t {
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
  kEqual,
  kVar,
  kAssign,
  kFunctionCall,
  kIf,
  kReturn,
  kBool,
  kNumber,
  kString,
  kList,
  kDict,
};

class Expr {
 public:
  template <ExprKind K>
  struct Binary {
    std::unique_ptr<Expr> left;
    std::unique_ptr<Expr> right;
  };
  using Add = Binary<ExprKind::kAdd>;
  using Sub = Binary<ExprKind::kSub>;
  using Mul = Binary<ExprKind::kMul>;
  using Div = Binary<ExprKind::kDiv>;
  using Mod = Binary<ExprKind::kMod>;
  using Equal = Binary<ExprKind::kEqual>;
  struct Var {
    std::string name;
  };
  struct Assign {
    std::string name;
    std::unique_ptr<Expr> value;
  };
  struct FunctionCall {
    std::string name;
    std::unique_ptr<Expr> arguments;  // always a List node, empty for f()
  };
  struct Branch {
    std::unique_ptr<Expr> condition;  // an else branch has the node Bool true
    std::vector<Expr> block;
  };
  struct If {
    std::vector<Branch> branches;  // source order: if, elifs, else
  };
  struct Return {
    std::unique_ptr<Expr> value;
  };
  struct Bool {
    bool value = false;
  };
  struct Number {
    double value = 0.0;
  };
  struct String {
    std::string value;
  };
  struct List {
    std::vector<Expr> items;
  };
  struct Dict {
    std::unordered_map<std::string, std::unique_ptr<Expr>> entries;
  };

  using Node = std::variant<Add, Sub, Mul, Div, Mod, Equal, Var, Assign, FunctionCall, If, Return,
                            Bool, Number, String, List, Dict>;

  Expr(Node node, Span span) : node(std::move(node)), span(span) {}
  Expr(Expr&&) noexcept = default;
  Expr& operator=(Expr&& other) noexcept;
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;
  ~Expr();

  ExprKind kind() const { return static_cast<ExprKind>(node.index()); }

  Node node;
  Span span;
};

// The parsed query: its top-level statements in source order.
struct Program {
  std::vector<Expr> statements;
};

// Node-building steps of the parser's reductions.

// An `Ident` token used as a value becomes `Var` with the token's name and span.
Expr reduce_variable(Token token, Span span);

// The empty statement list that opens a program and every block.
std::vector<Expr> reduce_empty_statement_list();

// The branches of `first` followed by those of `second`, both consumed; the caller sets the
// span of the node it builds from the result.
Expr::If merge_if_branches(Expr::If first, Expr::If second);

}  // namespace qx::query
