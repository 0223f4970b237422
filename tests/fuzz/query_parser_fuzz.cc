// libFuzzer target: the query lexer and parser on arbitrary bytes. Either outcome is fine; a
// crash, a sanitizer report or an error span outside the text is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "query/lexer.h"
#include "query/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qx::query::Lexer lexer(text);
  auto result = qx::query::parse_program(lexer);
  if (!result) {
    const auto& error = result.error();
    if (error.token && (error.token->second.lo >= error.token->second.hi ||
                        error.token->second.hi > text.size())) {
      std::abort();
    }
    if (error.to_string().empty()) std::abort();
  }
  return 0;
}
