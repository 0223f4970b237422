/*
 * Runs the generated grammar parser over a lexer and returns either the program or a single syntax
 * error, which can be rendered as text.
 */
#include "query/parser.h"

#include "grammar.hh"

namespace qx::query {

std::string SyntaxError::to_string() const {
  std::string out = "(";
  if (token) {
    out += "Some((";
    out += token->first.debug_text();
    out += ", ";
    out += token->second.debug_text();
    out += "))";
  } else {
    out += "None";
  }
  out += ", ";
  out += quote_debug(message);
  out += ")";
  return out;
}

Result<Program, SyntaxError> parse_program(Lexer& lexer) {
  grammar::Driver driver(lexer);
  grammar::Parser parser(driver);
  if (parser.parse() != 0 || driver.error) {
    // The parser can fail without recording an error, so one is supplied before the dereference
    // below.
    if (!driver.error) driver.error = SyntaxError{driver.lookahead, "parser stack exhausted"};
    return Err(std::move(*driver.error));
  }
  return std::move(driver.program);
}

}  // namespace qx::query
