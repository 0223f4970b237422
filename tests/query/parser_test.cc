/*
 * Tests the query parser: from text to tree, from text to error, and trees too deep for the call
 * stack. A query goes through a Lexer into parse_program, and the resulting statements are
 * flattened to one string, so that a table row can hold a whole expected tree. The error rows
 * compare the full error text, which names the token where the parser stopped, its span and the
 * tokens that would have been accepted. Spans do not appear in the tree text and have tests of
 * their own. The closing tests cover the nesting limit and work on trees built without the parser.
 */
#include "query/parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "models/json/number_text.h"

namespace qx::query {
namespace {

// A compact text of a tree: Add(1.0, Var(x)), Call(f, [..]), If[(cond, [stmts]), ..].
std::string tree_text(const Expr& e);

// Serves both if blocks and list literals, so either prints as [a, b] and an empty one as []. It
// and tree_text call each other, hence the declaration above.
std::string block_text(const std::vector<Expr>& block) {
  std::vector<std::string> parts;
  for (const Expr& s : block) parts.push_back(tree_text(s));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// Chooses the form by the node's type at compile time and prints children by recursion, so it must
// not be given the very deep trees built further down.
std::string tree_text(const Expr& e) {
  // Indexed by the variant's position: the order must match the first six alternatives of Expr's
  // node. Reordering them there would silently print wrong names here.
  static constexpr const char* kBinary[] = {"Add", "Sub", "Mul", "Div", "Mod", "Equal"};
  return std::visit(
      [&](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        // A node with a left member counts as a binary operator, which saves naming the six types.
        if constexpr (requires { n.left; }) {
          return fmt::format("{}({}, {})", kBinary[e.node.index()], tree_text(*n.left),
                             tree_text(*n.right));
        } else if constexpr (std::is_same_v<T, Expr::Var>) {
          return n.name;
        } else if constexpr (std::is_same_v<T, Expr::Assign>) {
          return fmt::format("Assign({}, {})", n.name, tree_text(*n.value));
        } else if constexpr (std::is_same_v<T, Expr::FunctionCall>) {
          return fmt::format("Call({}, {})", n.name, tree_text(*n.arguments));
        } else if constexpr (std::is_same_v<T, Expr::If>) {
          std::vector<std::string> parts;
          for (const auto& b : n.branches) {
            parts.push_back(fmt::format("({}, {})", tree_text(*b.condition), block_text(b.block)));
          }
          return fmt::format("If[{}]", fmt::join(parts, ", "));
        } else if constexpr (std::is_same_v<T, Expr::Return>) {
          return fmt::format("Return({})", tree_text(*n.value));
        } else if constexpr (std::is_same_v<T, Expr::Bool>) {
          // Printed in lower case however the query wrote it: False gives false.
          return n.value ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Expr::Number>) {
          // Whole numbers keep a decimal point, so 1 prints as 1.0, and negative zero keeps its
          // sign as -0.0.
          return models::json::token_number(n.value);
        } else if constexpr (std::is_same_v<T, Expr::String>) {
          return quote_debug(n.value);
        } else if constexpr (std::is_same_v<T, Expr::List>) {
          return block_text(n.items);
        } else {
          // What remains is the dict. An alternative added to the variant without a branch above
          // would land here too.
          std::vector<std::string> parts;
          for (const auto& [key, value] : n.entries) {
            parts.push_back(fmt::format("{}: {}", quote_debug(key), tree_text(*value)));
          }
          // Sorting the printed entries makes the text independent of the container's order: {"b":
          // [1], "a": {}} prints a before b.
          std::sort(parts.begin(), parts.end());
          // Doubled braces are fmt's escape for a single one, so the outer pairs print as the
          // dict's own braces.
          return fmt::format("{{{}}}", fmt::join(parts, ", "));
        }
      },
      e.node);
}

// The lexer is gone on return, so tests that read the program or the error afterwards depend on
// neither pointing back into it.
Result<Program, SyntaxError> parse(std::string_view text) {
  Lexer lexer(text);
  return parse_program(lexer);
}

// Statements are joined with "; " and block items with ", ", which keeps the top level apart from
// lists. A parse failure also becomes text, so a broken row shows the parser's error in the
// mismatch.
std::string program_text(std::string_view text) {
  auto program = parse(text);
  if (!program) return "error: " + program.error().to_string();
  std::vector<std::string> parts;
  for (const Expr& s : program->statements) parts.push_back(tree_text(s));
  return fmt::format("{}", fmt::join(parts, "; "));
}

struct TreeCase {
  std::string text;
  std::string tree;
};

// Names the case by its query text in test listings.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.text; }

class TreeTable : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeTable, BuildsTheTree) {
  EXPECT_EQ(program_text(GetParam().text), GetParam().tree) << "text: " << GetParam().text;
}

// Without precedence, 1 + 2 * 3 folds from the left and means 9, not 7. In 5 --3 the first minus
// subtracts and the second belongs to the literal. An else becomes a last branch with the
// condition true, and a repeated dict key keeps its last value.
INSTANTIATE_TEST_SUITE_P(
    Parser, TreeTable,
    ::testing::Values(
        // Empty programs.
        TreeCase{"", ""}, TreeCase{";;;", ""}, TreeCase{"# only a comment", ""},
        TreeCase{" \n\t\r\n", ""},
        // Statements in order; lone semicolons leave nothing.
        TreeCase{"x = 1; ; y = \"a\\\"b\"; x;", "Assign(x, 1.0); Assign(y, \"a\\\"b\"); x"},
        TreeCase{"return x = 1;", "Return(Assign(x, 1.0))"},
        TreeCase{"return true; return False;", "Return(true); Return(false)"},
        // One precedence level, grouping from the left; parentheses group.
        TreeCase{"1 + 2 * 3;", "Mul(Add(1.0, 2.0), 3.0)"},
        TreeCase{"a == b + 1;", "Add(Equal(a, b), 1.0)"},
        TreeCase{"8 / 2 / 2;", "Div(Div(8.0, 2.0), 2.0)"},
        TreeCase{"1 + (2 * 3);", "Add(1.0, Mul(2.0, 3.0))"},
        TreeCase{"x % 2 - y;", "Sub(Mod(x, 2.0), y)"},
        // Minus only as part of a number literal.
        TreeCase{"x = 5 --3;", "Assign(x, Sub(5.0, -3.0))"}, TreeCase{"5 - -3;", "Sub(5.0, -3.0)"},
        TreeCase{"-0;", "-0.0"}, TreeCase{"- # comment\n 2;", "-2.0"},
        // if / elif / else chains merge into one If node.
        TreeCase{"if a { }", "If[(a, [])]"},
        TreeCase{"if a { } elif b { } else { x; }", "If[(a, []), (b, []), (true, [x])]"},
        TreeCase{"if a {} elif b {} elif c { y = 2; } else {}",
                 "If[(a, []), (b, []), (c, [Assign(y, 2.0)]), (true, [])]"},
        TreeCase{"if a { if b { return 1; } } ; z;", "If[(a, [If[(b, [Return(1.0)])]])]; z"},
        TreeCase{"if f(x) == 1 { {}; }", "If[(Equal(Call(f, [x]), 1.0), [{}])]"},
        // Calls, lists and dicts.
        TreeCase{"f();", "Call(f, [])"}, TreeCase{"f(1, [2], x);", "Call(f, [1.0, [2.0], x])"},
        TreeCase{"[]; [[1], \"s\", true];", "[]; [[1.0], \"s\", true]"},
        TreeCase{"{\"a\": 1, \"a\": 2};", "{\"a\": 2.0}"},
        TreeCase{"x = {\"b\": [1], \"a\": {}};", "Assign(x, {\"a\": {}, \"b\": [1.0]})"},
        // The lexer's stop ends the program.
        TreeCase{"return 1; ? anything", "Return(1.0)"}));

TEST(Parser, NodesCarryTheirSpans) {
  auto program = parse("(1 + 2) * 3;\n[1, 2]; [];\nf(); g(1, 2);");
  ASSERT_TRUE(program);
  const auto& s = program->statements;
  // Must stop the test on a wrong count, because the checks below index up to s[4].
  ASSERT_EQ(s.size(), 5u);
  // The infix node reaches from the opening parenthesis; the inner node keeps its own span.
  EXPECT_EQ(s[0].span, (Span{0, 11, 1}));
  EXPECT_EQ(std::get<Expr::Mul>(s[0].node).left->span, (Span{1, 6, 1}));
  // A list literal spans its items, an empty one both brackets.
  EXPECT_EQ(s[1].span, (Span{14, 18, 2}));
  EXPECT_EQ(s[2].span, (Span{21, 23, 2}));
  // The empty argument list spans the call; a non-empty one its arguments.
  EXPECT_EQ(std::get<Expr::FunctionCall>(s[3].node).arguments->span, (Span{25, 28, 3}));
  EXPECT_EQ(std::get<Expr::FunctionCall>(s[4].node).arguments->span, (Span{32, 36, 3}));
  EXPECT_EQ(s[4].span, (Span{30, 37, 3}));
}

// A lone if is spanned from its condition, offset 3 in "if a { }", to its closing brace. Adding an
// else merges two nodes, and the result reaches from the keyword at 0 to 17.
TEST(Parser, IfSpansStartAtTheKeywordOnlyOnceMerged) {
  auto plain = parse("if a { }");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->statements[0].span, (Span{3, 8, 1}));
  auto chained = parse("if a { } else { }");
  ASSERT_TRUE(chained);
  EXPECT_EQ(chained->statements[0].span, (Span{0, 17, 1}));
  const auto& branches = std::get<Expr::If>(chained->statements[0].node).branches;
  // The true condition of an else stands nowhere in the text, so it borrows the span of the whole
  // merged if.
  EXPECT_EQ(branches[1].condition->span, (Span{0, 17, 1}));
}

// The messages of the parser's states.
constexpr const char* kM1 =
    "expected `Bool`, `Ident`, `If`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, "
    "`Return`, `Semi`, `String`, or end of file";
// Wider than any single context allows: it names closers even for "x = true true;". A token on
// this list passes here and is refused a step later by a narrower message, which is why "x = 1 }"
// reports kM12 and not this one.
constexpr const char* kM3 =
    "expected `Comma`, `Equals`, `LBrace`, `Minus`, `Percent`, `Plus`, `RBrace`, `RBracket`, "
    "`RParen`, `Semi`, `Slash`, or `Star`";
// Has Assign because the identifier may still turn out to be a target. Elsewhere an identifier
// gets kM14, so the second = in "x = y = 1;" is refused.
constexpr const char* kM4 =
    "expected `Assign`, `Equals`, `LParen`, `Minus`, `Percent`, `Plus`, `Semi`, `Slash`, or "
    "`Star`";
constexpr const char* kM5 =
    "expected `Bool`, `Ident`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, or `String`";
constexpr const char* kM6 = "expected `RBrace` or `String`";
// This is kM5 plus RBracket. A list may close right after it opens but not after a comma, so "[1,
// 2,];" gets kM5.
constexpr const char* kM7 =
    "expected `Bool`, `Ident`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, `RBracket`, "
    "or `String`";
// A minus where an operand should begin belongs to a number literal, so neither a name nor a
// parenthesis may follow it.
constexpr const char* kM8 = "expected `Number`";
// This is kM1 plus RBrace, since a finished statement may be the last of a block. At top level a
// brace passes this list and then fails with kM1.
constexpr const char* kM9 =
    "expected `Bool`, `Ident`, `If`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, "
    "`RBrace`, `Return`, `Semi`, `String`, or end of file";
// Adds Else and ElseIf to kM9. They fit only while the chain is open; after a final else, kM9
// applies again.
constexpr const char* kM10 =
    "expected `Bool`, `Else`, `ElseIf`, `Ident`, `If`, `LBrace`, `LBracket`, `LParen`, "
    "`Minus`, `Number`, `RBrace`, `Return`, `Semi`, `String`, or end of file";
constexpr const char* kM12 =
    "expected `Equals`, `Minus`, `Percent`, `Plus`, `Semi`, `Slash`, or `Star`";
constexpr const char* kM13 =
    "expected `Bool`, `Ident`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, `RParen`, "
    "or `String`";
constexpr const char* kM14 =
    "expected `Comma`, `Equals`, `LBrace`, `LParen`, `Minus`, `Percent`, `Plus`, `RBrace`, "
    "`RBracket`, `RParen`, `Semi`, `Slash`, or `Star`";
// As kM12, with LBrace in place of Semi, because a condition ends where its block opens.
constexpr const char* kM15 =
    "expected `Equals`, `LBrace`, `Minus`, `Percent`, `Plus`, `Slash`, or `Star`";
constexpr const char* kM16 = "expected `Colon`";
constexpr const char* kM18 = "expected `Comma` or `RBracket`";
// Shared by list items and call arguments, so it names both closers. The wrong one passes here and
// is caught by kM18 in a list or kM22 in a call.
constexpr const char* kM19 =
    "expected `Comma`, `Equals`, `Minus`, `Percent`, `Plus`, `RBracket`, `RParen`, `Slash`, or "
    "`Star`";
constexpr const char* kM20 =
    "expected `Equals`, `Minus`, `Percent`, `Plus`, `RParen`, `Slash`, or `Star`";
constexpr const char* kM21 = "expected `LBrace`";
constexpr const char* kM22 = "expected `Comma` or `RParen`";
// This is kM9 without end of file, as the text may not stop inside an open block.
constexpr const char* kM23 =
    "expected `Bool`, `Ident`, `If`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, "
    "`RBrace`, `Return`, `Semi`, or `String`";
// After a comma only another key will do. The closing brace is accepted straight after the opening
// one, as kM6 shows, so "{}" parses and a trailing comma does not.
constexpr const char* kM24 = "expected `String`";
constexpr const char* kM25 =
    "expected `Comma`, `Equals`, `Minus`, `Percent`, `Plus`, `RBrace`, `Slash`, or `Star`";

// The token is "None" when the text ran out, as there is then nothing to point at.
struct ErrorCase {
  std::string text;
  std::string token;  // "None" or the "Some((..))" part of the error text
  std::string message;
};

// Names the case by its query text in test listings.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.text; }

class ErrorTable : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTable, StopsWithTheStateMessage) {
  const ErrorCase& c = GetParam();
  auto program = parse(c.text);
  // Has to stop the test, because error() is read next and a successful parse has none.
  ASSERT_FALSE(program) << "text: " << c.text;
  EXPECT_EQ(program.error().to_string(), fmt::format("({}, \"{}\")", c.token, c.message))
      << "text: " << c.text;
}

// Gives, for ("RBrace", 0, 1), the text Some((RBrace, Span { lo: 0, hi: 1, line: 1 })). A token
// with a value must come with it already quoted, as in Ident("y").
std::string at(std::string token, std::size_t lo, std::size_t hi, std::size_t line = 1) {
  return fmt::format("Some(({}, Span {{ lo: {}, hi: {}, line: {} }}))", token, lo, hi, line);
}

INSTANTIATE_TEST_SUITE_P(
    Parser, ErrorTable,
    ::testing::Values(
        // At the start of the text, and at top level before a `}`.
        ErrorCase{"}", at("RBrace", 0, 1), kM1}, ErrorCase{"x = 1; }", at("RBrace", 7, 8), kM1},
        // After an operand that is not a bare identifier.
        ErrorCase{"x = 1", "None", kM3}, ErrorCase{"x = true true;", at("Bool(true)", 9, 13), kM3},
        ErrorCase{"f(x)(y);", at("LParen", 4, 5), kM3},
        ErrorCase{"x = 1\ny = 2;", at("Ident(\"y\")", 6, 7, 2), kM3},
        ErrorCase{"x = [1] \"s\";", at("String(\"s\")", 8, 11), kM3},
        // After an identifier that begins a statement or follows return.
        ErrorCase{"return x", "None", kM4}, ErrorCase{"x y", at("Ident(\"y\")", 2, 3), kM4},
        // Where an expression must begin.
        ErrorCase{"return", "None", kM5}, ErrorCase{"[1, 2,];", at("RBracket", 6, 7), kM5},
        ErrorCase{"if", "None", kM5}, ErrorCase{"x = y = 1;", at("Assign", 6, 7), kM14},
        ErrorCase{"x = - (1);", at("LParen", 6, 7), kM8},
        ErrorCase{"x = 1 + ;", at("Semi", 8, 9), kM5},
        ErrorCase{"{\"a\": };", at("RBrace", 6, 7), kM5},
        // Dict and list openings.
        ErrorCase{"x = {a: 1};", at("Ident(\"a\")", 5, 6), kM6}, ErrorCase{"[", "None", kM7},
        ErrorCase{"x = - y;", at("Ident(\"y\")", 6, 7), kM8},
        ErrorCase{"5 - - - 3;", at("Minus", 6, 7), kM8},
        // After complete statements.
        ErrorCase{"if a { } else { } elif b { }", at("ElseIf", 18, 22), kM9},
        ErrorCase{"x = 1; )", at("RParen", 7, 8), kM9},
        ErrorCase{"if a { } )", at("RParen", 9, 10), kM10},
        // Statement-level expressions and conditions.
        ErrorCase{"x = 1 }", at("RBrace", 6, 7), kM12},
        ErrorCase{"return 1 )", at("RParen", 9, 10), kM12}, ErrorCase{"f(", "None", kM13},
        ErrorCase{"x = y", "None", kM14}, ErrorCase{"if a ;", at("Semi", 5, 6), kM15},
        ErrorCase{"{\"a\" 1};", at("Number(1.0)", 5, 6), kM16},
        ErrorCase{"[1)", at("RParen", 2, 3), kM18}, ErrorCase{"[x + 1 ;", at("Semi", 7, 8), kM19},
        ErrorCase{"f(1 ;", at("Semi", 4, 5), kM19},
        ErrorCase{"x = (1, 2);", at("Comma", 6, 7), kM20}, ErrorCase{"if a { } else", "None", kM21},
        ErrorCase{"if a { } else x", at("Ident(\"x\")", 14, 15), kM21},
        ErrorCase{"f(1];", at("RBracket", 3, 4), kM22}, ErrorCase{"if a { x; ", "None", kM23},
        ErrorCase{"{\"a\": 1,};", at("RBrace", 8, 9), kM24},
        ErrorCase{"{\"a\": 1 ;", at("Semi", 8, 9), kM25}));

TEST(Parser, ErrorTextFormMatchesTheQueryErrorPayload) {
  auto err = parse("x = 1 }");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().to_string(),
            "(Some((RBrace, Span { lo: 6, hi: 7, line: 1 })), \"expected `Equals`, `Minus`, "
            "`Percent`, `Plus`, `Semi`, `Slash`, or `Star`\")");
  // Parsed again with a lexer held here, because parse() keeps its own to itself. The brace is the
  // last character, so an empty rest shows that it was consumed.
  Lexer lexer("x = 1 }");
  ASSERT_FALSE(parse_program(lexer));
  EXPECT_EQ(lexer.remaining(), "") << "the parser reads nothing past the token it stops at";
}

// Nesting past the limit is refused, whether it comes from brackets, blocks or an operator
// chain, and never overflows the stack (also under the sanitizers).
TEST(ParserNesting, DeepTextsGiveTheNestingError) {
  const std::size_t n = 100000;
  std::string parens = std::string(n, '(') + "1" + std::string(n, ')') + ";";
  // Never closed, like the blocks below, so the limit has to act while brackets are being opened,
  // before the end of the text can raise another error.
  std::string lists = "x = " + std::string(n, '[');
  std::string blocks;
  for (std::size_t i = 0; i < n / 10; ++i) blocks += "if a { ";
  std::string chain = "x = 1";
  // A chain nests through its left operand, 1 + 1 + 1 being Add(Add(1, 1), 1), so depth grows with
  // length without any bracket.
  for (std::size_t i = 0; i < n; ++i) chain += " + 1";
  chain += ";";
  for (const std::string* text : {&parens, &lists, &blocks, &chain}) {
    auto result = parse(*text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kNestingTooDeep);
    ASSERT_TRUE(result.error().token);
  }
  auto result = parse(parens);
  // The parentheses at offsets 0 to 999 use up the 1000 levels, and the one at 1000 is the first
  // too many.
  EXPECT_EQ(result.error().token->second, (Span{1000, 1001, 1}));
  EXPECT_EQ(result.error().to_string(),
            "(Some((LParen, Span { lo: 1000, hi: 1001, line: 1 })), \"expression nested too "
            "deeply (more than 1000 levels)\")");
}

TEST(ParserNesting, AcceptsExactlyTheLimit) {
  // A chain of k additions is k + 1 levels deep, the expression statement holding it too.
  auto chain = [](std::size_t additions) {
    std::string text = "1";
    for (std::size_t i = 0; i < additions; ++i) text += "+1";
    return text + ";";
  };
  // 999 additions make 1000 levels, the last depth accepted; one more makes 1001.
  EXPECT_TRUE(parse(chain(kMaxNesting - 1)));
  EXPECT_FALSE(parse(chain(kMaxNesting)));
  // 999 lists around a number: 1000 levels.
  const std::size_t lists = kMaxNesting - 1;
  EXPECT_TRUE(parse(std::string(lists, '[') + "1" + std::string(lists, ']') + ";"));
  EXPECT_FALSE(parse(std::string(lists + 1, '[') + "1" + std::string(lists + 1, ']') + ";"));
  // Many statements and long flat lists are not nesting.
  std::string flat = "x = [";
  // 5000 items and 5000 statements exceed the limit in number only, so the depth used by one must
  // be given back before the next.
  for (int i = 0; i < 5000; ++i) flat += "1, ";
  flat += "1];";
  for (int i = 0; i < 5000; ++i) flat += "if a { } ";
  EXPECT_TRUE(parse(flat));
}

TEST(ExprTree, DestroysDeepTreesWithoutRecursion) {
  // Built by hand, past anything the parser would accept.
  Expr root(Expr::Number{0}, Span{});
  // Each round wraps the old root in a list and hangs that list on the left of an Add. This adds
  // two levels a round, 400000 in the end, owned in turn by a vector and a unique_ptr.
  for (int i = 0; i < 200000; ++i) {
    Expr::List list;
    list.items.push_back(std::move(root));
    Expr::Add add{std::make_unique<Expr>(Expr(std::move(list), Span{})),
                  std::make_unique<Expr>(Expr::Number{1}, Span{})};
    root = Expr(std::move(add), Span{});
  }
  Expr other(Expr::Bool{true}, Span{});
  other = std::move(root);  // the replaced value and, at scope end, the deep tree die flat
  // Looks at the top node only; printing this tree would recurse through all its levels.
  EXPECT_EQ(other.kind(), ExprKind::kAdd);
}

TEST(ExprTree, MergeIfBranchesAppendsInOrder) {
  auto branch = [](const char* name) {
    Expr::If node;
    node.branches.push_back({std::make_unique<Expr>(Expr::Var{name}, Span{}), {}});
    return node;
  };
  // The outer call merges an If without branches, which must add nothing, so two branches remain.
  Expr::If merged = merge_if_branches(merge_if_branches(branch("a"), branch("b")), Expr::If{});
  ASSERT_EQ(merged.branches.size(), 2u);
  EXPECT_EQ(std::get<Expr::Var>(merged.branches[1].condition->node).name, "b");
  EXPECT_EQ(std::get<Expr::Var>(reduce_variable(Token::ident("v"), Span{}).node).name, "v");
  EXPECT_TRUE(reduce_empty_statement_list().empty());
}

}  // namespace
}  // namespace qx::query
