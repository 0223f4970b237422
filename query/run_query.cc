/*
 * Turns query text into a result in two steps: the lexer and parser build a program, which the
 * interpreter then runs against the store. Text that fails to parse never reaches the store.
 */
#include "query/run_query.h"

#include <new>
#include <utility>

#include "platform/log.h"
#include "query/lexer.h"
#include "query/parser.h"

namespace qx::query {

QueryResult run_query(std::string_view text, const models::TimeInterval& interval,
                      const datastore::Datastore& store, Deadline deadline,
                      std::size_t memory_budget) {
  try {
    Lexer lexer(text);
    auto program = parse_program(lexer);
    if (!program) {
      std::string message = program.error().to_string();
      log::warn("qx_query", "ParsingError: {}", message);
      return Err(QueryError::parsing_error(std::move(message)));
    }
    return interpret_program(std::move(*program), interval, store, deadline, memory_budget);
  } catch (const std::bad_alloc&) {
    // Covers lexing, parsing and the run alike.
    return Err(out_of_memory());
  }
}

}  // namespace qx::query
