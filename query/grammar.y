// The query grammar. Bison builds its LALR(1) tables; default reductions only in the accepting
// state, so every state keeps its full lookahead set and an error is reported in the state
// whose expected tokens select the message. Driven by `parse_program` (parser.cc).
%require "3.8"
%language "c++"
%skeleton "lalr1.cc"
%expect 0

%define api.namespace {qx::query::grammar}
%define api.parser.class {Parser}
%define api.value.type variant
%define api.token.constructor
%define api.location.type {qx::query::grammar::Location}
%define lr.type lalr
%define lr.default-reduction accepting
%define parse.error custom
%locations
%param {qx::query::grammar::Driver& driver}

%code requires {
#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "query/ast.h"
#include "query/lexer.h"
#include "query/parser.h"

namespace qx::query::grammar {

// The optional span of a grammar symbol; only the empty statement list has none.
struct Location {
  std::optional<Span> span;
};

// A node with the depth of its tree (a leaf is 1).
struct Built {
  Expr expr{Expr::Bool{}, Span{}};
  std::size_t depth = 1;
};
struct Items {
  std::vector<Expr> items;
  std::size_t depth = 0;  // deepest item
};
struct Entries {
  std::unordered_map<std::string, std::unique_ptr<Expr>> entries;
  std::size_t depth = 0;  // deepest value
};
struct Statements {
  std::vector<Expr> statements;
  std::size_t depth = 0;  // deepest statement
};
struct IfChain {
  Expr::If node;
  Span span;
  std::size_t depth = 0;  // of the If node
};

// The state of one parse: the token source, the lookahead as last read, the bracket nesting
// and the outcome.
struct Driver {
  explicit Driver(Lexer& lexer) : lexer(lexer) {}

  // False, with the nesting error recorded, when `depth` is past the limit.
  bool fits(std::size_t depth) {
    if (depth <= kMaxNesting) return true;
    error = SyntaxError{lookahead, kNestingTooDeep};
    return false;
  }

  Lexer& lexer;
  std::optional<std::pair<Token, Span>> lookahead;
  std::size_t open_brackets = 0;
  bool too_deep = false;
  Program program;
  std::optional<SyntaxError> error;
};

}  // namespace qx::query::grammar
}

%code {
namespace qx::query::grammar {
Parser::symbol_type yylex(Driver& driver);

inline std::unique_ptr<Expr> box(Expr expr) { return std::make_unique<Expr>(std::move(expr)); }
}  // namespace qx::query::grammar

// A symbol's span reaches from the first right-side symbol that has one to the last.
#define YYLLOC_DEFAULT(Current, Rhs, N)                                    \
  do {                                                                     \
    std::optional<::qx::query::Span> first_;                               \
    std::optional<::qx::query::Span> last_;                                \
    for (int k_ = 1; k_ <= (N); ++k_) {                                    \
      const auto& s_ = YYRHSLOC(Rhs, k_).span;                             \
      if (s_) {                                                            \
        if (!first_) first_ = s_;                                          \
        last_ = s_;                                                        \
      }                                                                    \
    }                                                                      \
    (Current).span.reset();                                                \
    if (first_) {                                                          \
      (Current).span = ::qx::query::Span{first_->lo, last_->hi, first_->line}; \
    }                                                                      \
  } while (false)

// Ends the parse with the nesting error when a node would be deeper than the limit.
#define QX_CHECK_DEPTH(d)         \
  do {                            \
    if (!driver.fits(d)) YYABORT; \
  } while (false)
}

// In the order of TokenKind; Nesting stands for a bracket past the nesting limit and is never
// accepted.
%token <std::string> Ident
%token If ElseIf Else Return
%token <bool> Bool
%token <double> Number
%token <std::string> String
%token Plus Minus Star Slash Percent Equals Assign LParen RParen LBracket RBracket LBrace RBrace
%token Comma Colon Semi
%token Nesting

%type <Statements> statement_list
%type <Built> statement simple_statement statement_expr if_statement expr operand dict_term
%type <Built> list_term atom
%type <IfChain> if_head if_elif_chain if_else_chain cond_block
%type <Items> item_list
%type <Entries> entry_list

%start program

%%

program
  : statement_list { driver.program.statements = std::move($1.statements); }
  ;

statement_list
  : %empty { $$ = Statements{reduce_empty_statement_list(), 0}; }
  | statement_list statement {
      $$ = std::move($1);
      $$.depth = std::max($$.depth, $2.depth);
      $$.statements.push_back(std::move($2.expr));
    }
  | statement_list Semi { $$ = std::move($1); }
  ;

statement
  : simple_statement Semi { $$ = std::move($1); }
  | if_statement { $$ = std::move($1); }
  ;

simple_statement
  : statement_expr { $$ = std::move($1); }
  | Return statement_expr {
      QX_CHECK_DEPTH($2.depth + 1);
      $$ = Built{Expr(Expr::Return{box(std::move($2.expr))}, *@$.span), $2.depth + 1};
    }
  ;

statement_expr
  : expr { $$ = std::move($1); }
  | Ident Assign expr {
      QX_CHECK_DEPTH($3.depth + 1);
      $$ = Built{Expr(Expr::Assign{std::move($1), box(std::move($3.expr))}, *@$.span),
                 $3.depth + 1};
    }
  ;

if_statement
  : if_head { $$ = Built{Expr(std::move($1.node), $1.span), $1.depth}; }
  | if_elif_chain { $$ = Built{Expr(std::move($1.node), $1.span), $1.depth}; }
  | if_else_chain { $$ = Built{Expr(std::move($1.node), $1.span), $1.depth}; }
  ;

if_head
  : If cond_block { $$ = std::move($2); }
  ;

if_elif_chain
  : if_head ElseIf cond_block {
      $$ = IfChain{merge_if_branches(std::move($1.node), std::move($3.node)), *@$.span,
                   std::max($1.depth, $3.depth)};
    }
  | if_elif_chain ElseIf cond_block {
      $$ = IfChain{merge_if_branches(std::move($1.node), std::move($3.node)), *@$.span,
                   std::max($1.depth, $3.depth)};
    }
  ;

if_else_chain
  : if_head Else LBrace statement_list RBrace {
      const std::size_t depth = std::max($1.depth, $4.depth + 1);
      QX_CHECK_DEPTH(depth);
      Expr::If last;
      last.branches.push_back({box(Expr(Expr::Bool{true}, *@$.span)), std::move($4.statements)});
      $$ = IfChain{merge_if_branches(std::move($1.node), std::move(last)), *@$.span, depth};
    }
  | if_elif_chain Else LBrace statement_list RBrace {
      const std::size_t depth = std::max($1.depth, $4.depth + 1);
      QX_CHECK_DEPTH(depth);
      Expr::If last;
      last.branches.push_back({box(Expr(Expr::Bool{true}, *@$.span)), std::move($4.statements)});
      $$ = IfChain{merge_if_branches(std::move($1.node), std::move(last)), *@$.span, depth};
    }
  ;

cond_block
  : expr LBrace statement_list RBrace {
      const std::size_t depth = std::max($1.depth, $3.depth) + 1;
      QX_CHECK_DEPTH(depth);
      Expr::If node;
      node.branches.push_back({box(std::move($1.expr)), std::move($3.statements)});
      $$ = IfChain{std::move(node), *@$.span, depth};
    }
  ;

// Intended: one precedence level for all infix operators, applied left to right, so
// "1 + 2 * 3" is 9; stored queries are written against this.
expr
  : expr Plus operand {
      QX_CHECK_DEPTH(std::max($1.depth, $3.depth) + 1);
      $$ = Built{Expr(Expr::Add{box(std::move($1.expr)), box(std::move($3.expr))}, *@$.span),
                 std::max($1.depth, $3.depth) + 1};
    }
  | expr Minus operand {
      QX_CHECK_DEPTH(std::max($1.depth, $3.depth) + 1);
      $$ = Built{Expr(Expr::Sub{box(std::move($1.expr)), box(std::move($3.expr))}, *@$.span),
                 std::max($1.depth, $3.depth) + 1};
    }
  | expr Star operand {
      QX_CHECK_DEPTH(std::max($1.depth, $3.depth) + 1);
      $$ = Built{Expr(Expr::Mul{box(std::move($1.expr)), box(std::move($3.expr))}, *@$.span),
                 std::max($1.depth, $3.depth) + 1};
    }
  | expr Slash operand {
      QX_CHECK_DEPTH(std::max($1.depth, $3.depth) + 1);
      $$ = Built{Expr(Expr::Div{box(std::move($1.expr)), box(std::move($3.expr))}, *@$.span),
                 std::max($1.depth, $3.depth) + 1};
    }
  | expr Percent operand {
      QX_CHECK_DEPTH(std::max($1.depth, $3.depth) + 1);
      $$ = Built{Expr(Expr::Mod{box(std::move($1.expr)), box(std::move($3.expr))}, *@$.span),
                 std::max($1.depth, $3.depth) + 1};
    }
  | expr Equals operand {
      QX_CHECK_DEPTH(std::max($1.depth, $3.depth) + 1);
      $$ = Built{Expr(Expr::Equal{box(std::move($1.expr)), box(std::move($3.expr))}, *@$.span),
                 std::max($1.depth, $3.depth) + 1};
    }
  | operand { $$ = std::move($1); }
  ;

operand
  : dict_term { $$ = std::move($1); }
  | Ident LParen item_list RParen {
      QX_CHECK_DEPTH($3.depth + 2);
      Expr args(Expr::List{std::move($3.items)}, *@3.span);
      $$ = Built{Expr(Expr::FunctionCall{std::move($1), box(std::move(args))}, *@$.span),
                 $3.depth + 2};
    }
  | Ident LParen RParen {
      Expr args(Expr::List{}, *@$.span);
      $$ = Built{Expr(Expr::FunctionCall{std::move($1), box(std::move(args))}, *@$.span), 2};
    }
  ;

dict_term
  : list_term { $$ = std::move($1); }
  | LBrace RBrace { $$ = Built{Expr(Expr::Dict{}, *@$.span), 1}; }
  | LBrace entry_list RBrace {
      QX_CHECK_DEPTH($2.depth + 1);
      $$ = Built{Expr(Expr::Dict{std::move($2.entries)}, *@2.span), $2.depth + 1};
    }
  ;

list_term
  : atom { $$ = std::move($1); }
  | LBracket RBracket { $$ = Built{Expr(Expr::List{}, *@$.span), 1}; }
  | LBracket item_list RBracket {
      QX_CHECK_DEPTH($2.depth + 1);
      $$ = Built{Expr(Expr::List{std::move($2.items)}, *@2.span), $2.depth + 1};
    }
  ;

atom
  : Ident { $$ = Built{reduce_variable(Token::ident(std::move($1)), *@$.span), 1}; }
  | Bool { $$ = Built{Expr(Expr::Bool{$1}, *@$.span), 1}; }
  | Number { $$ = Built{Expr(Expr::Number{$1}, *@$.span), 1}; }
  | Minus Number { $$ = Built{Expr(Expr::Number{-$2}, *@$.span), 1}; }
  | String { $$ = Built{Expr(Expr::String{std::move($1)}, *@$.span), 1}; }
  | LParen expr RParen { $$ = std::move($2); }
  ;

item_list
  : expr {
      $$ = Items{};
      $$.depth = $1.depth;
      $$.items.push_back(std::move($1.expr));
    }
  | item_list Comma expr {
      $$ = std::move($1);
      $$.depth = std::max($$.depth, $3.depth);
      $$.items.push_back(std::move($3.expr));
    }
  ;

entry_list
  : String Colon expr {
      $$ = Entries{};
      $$.depth = $3.depth;
      $$.entries.insert_or_assign(std::move($1), box(std::move($3.expr)));
    }
  | entry_list Comma String Colon expr {
      $$ = std::move($1);
      $$.depth = std::max($$.depth, $5.depth);
      $$.entries.insert_or_assign(std::move($3), box(std::move($5.expr)));
    }
  ;

%%

namespace qx::query::grammar {

// Reads the next token, remembers it as the lookahead and counts bracket nesting.
Parser::symbol_type yylex(Driver& driver) {
  driver.lookahead = driver.lexer.next_token();
  if (!driver.lookahead) return Parser::make_YYEOF(Location{});
  const Token& token = driver.lookahead->first;
  const Location loc{driver.lookahead->second};
  switch (token.kind) {
    case TokenKind::kLParen:
    case TokenKind::kLBracket:
    case TokenKind::kLBrace:
      if (++driver.open_brackets > kMaxNesting) {
        driver.too_deep = true;
        return Parser::make_Nesting(loc);
      }
      break;
    case TokenKind::kRParen:
    case TokenKind::kRBracket:
    case TokenKind::kRBrace:
      if (driver.open_brackets > 0) --driver.open_brackets;
      break;
    default:
      break;
  }
  switch (token.kind) {
    case TokenKind::kIdent: return Parser::make_Ident(token.text, loc);
    case TokenKind::kIf: return Parser::make_If(loc);
    case TokenKind::kElseIf: return Parser::make_ElseIf(loc);
    case TokenKind::kElse: return Parser::make_Else(loc);
    case TokenKind::kReturn: return Parser::make_Return(loc);
    case TokenKind::kBool: return Parser::make_Bool(token.boolean, loc);
    case TokenKind::kNumber: return Parser::make_Number(token.number, loc);
    case TokenKind::kString: return Parser::make_String(token.text, loc);
    case TokenKind::kPlus: return Parser::make_Plus(loc);
    case TokenKind::kMinus: return Parser::make_Minus(loc);
    case TokenKind::kStar: return Parser::make_Star(loc);
    case TokenKind::kSlash: return Parser::make_Slash(loc);
    case TokenKind::kPercent: return Parser::make_Percent(loc);
    case TokenKind::kEquals: return Parser::make_Equals(loc);
    case TokenKind::kAssign: return Parser::make_Assign(loc);
    case TokenKind::kLParen: return Parser::make_LParen(loc);
    case TokenKind::kRParen: return Parser::make_RParen(loc);
    case TokenKind::kLBracket: return Parser::make_LBracket(loc);
    case TokenKind::kRBracket: return Parser::make_RBracket(loc);
    case TokenKind::kLBrace: return Parser::make_LBrace(loc);
    case TokenKind::kRBrace: return Parser::make_RBrace(loc);
    case TokenKind::kComma: return Parser::make_Comma(loc);
    case TokenKind::kColon: return Parser::make_Colon(loc);
    case TokenKind::kSemi: return Parser::make_Semi(loc);
    case TokenKind::kWhitespace:
    case TokenKind::kNewline:
    case TokenKind::kComment:
      break;
  }
  // The lexer skips blanks, line feeds and comments; nothing else reaches this point.
  return Parser::make_YYUNDEF(loc);
}

// "expected `A`, `B`, or end of file": the state's expected tokens by name in byte order.
void Parser::report_syntax_error(const context& ctx) const {
  if (driver.too_deep) {
    driver.error = SyntaxError{driver.lookahead, kNestingTooDeep};
    return;
  }
  symbol_kind_type expected[YYNTOKENS];
  const int count = ctx.expected_tokens(expected, YYNTOKENS);
  std::vector<std::string> items;
  bool end_of_file = false;
  for (int i = 0; i < count; ++i) {
    if (expected[i] == symbol_kind::S_YYEOF) {
      end_of_file = true;
      continue;
    }
    const int index = static_cast<int>(expected[i]) - static_cast<int>(symbol_kind::S_Ident);
    items.emplace_back(token_kind_name(static_cast<TokenKind>(index)));
  }
  std::sort(items.begin(), items.end());
  for (std::string& item : items) item = "`" + item + "`";
  if (end_of_file) items.emplace_back("end of file");
  std::string message = "expected ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) message += items.size() == 2 ? " or " : (i + 1 == items.size() ? ", or " : ", ");
    message += items[i];
  }
  driver.error = SyntaxError{driver.lookahead, std::move(message)};
}

void Parser::error(const location_type&, const std::string& message) {
  // Required by the skeleton; reached only by a thrown syntax_error, which nothing here throws.
  driver.error = SyntaxError{driver.lookahead, message};
}

}  // namespace qx::query::grammar
