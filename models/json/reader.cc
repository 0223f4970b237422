/*
 * Keeps the reader's error state and steps it through the brackets, commas and colons of maps and
 * sequences. A record reader opens a container with a begin_* function, pulls members with
 * next_key and colon or elements with next_element, and closes it with end_map or end_seq, even
 * after a failure inside. Both pull functions return false at the closing bracket as well as on an
 * error, so callers tell the two apart with failed(). All errors meet in fail_at, which keeps the
 * first; a data error may wait there without a position until an enclosing close calls
 * place_error.
 */
#include "models/json/reader.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "models/json/messages.h"
#include "models/json/utf8.h"

namespace qx::models::json {

std::string_view syntax_message(Syntax code) {
  switch (code) {
    case Syntax::kEofWhileParsingList:
      return "EOF while parsing a list";
    case Syntax::kEofWhileParsingObject:
      return "EOF while parsing an object";
    case Syntax::kEofWhileParsingString:
      return "EOF while parsing a string";
    case Syntax::kEofWhileParsingValue:
      return "EOF while parsing a value";
    case Syntax::kExpectedColon:
      return "expected `:`";
    case Syntax::kExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Syntax::kExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Syntax::kExpectedSomeIdent:
      return "expected ident";
    case Syntax::kExpectedSomeValue:
      return "expected value";
    case Syntax::kInvalidEscape:
      return "invalid escape";
    case Syntax::kInvalidNumber:
      return "invalid number";
    case Syntax::kNumberOutOfRange:
      return "number out of range";
    case Syntax::kInvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Syntax::kControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::kKeyMustBeAString:
      return "key must be a string";
    case Syntax::kLoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Syntax::kTrailingComma:
      return "trailing comma";
    case Syntax::kTrailingCharacters:
      return "trailing characters";
    case Syntax::kUnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Syntax::kRecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// ---- Errors

DecodeError Reader::error() const {
  return DecodeError{message_, syntax_ ? DecodeError::Kind::kSyntax : DecodeError::Kind::kData};
}

// Resets the error only: the position and the nesting depth stay where the failure left them.
// code_ may keep its old value because failed_with looks at failed_ first.
void Reader::clear_error() {
  failed_ = placed_ = syntax_ = false;
  message_.clear();
}

// Always returns false, so a caller can fail and return in one statement. An index of SIZE_MAX
// stores the message without a position, to be placed later.
bool Reader::fail_at(size_t index, std::string message, bool syntax, Syntax code) {
  if (failed_) return false;
  failed_ = true;
  syntax_ = syntax;
  code_ = code;
  message_ = std::move(message);
  placed_ = false;
  if (index != SIZE_MAX) {
    size_t line = 1;
    size_t line_start = 0;
    for (const char* p = text_; (p = static_cast<const char*>(
                                     std::memchr(p, '\n', index - static_cast<size_t>(p - text_))));
         ++p) {
      ++line;
      line_start = static_cast<size_t>(p - text_) + 1;
    }
    fmt::format_to(std::back_inserter(message_), " at line {} column {}", line, index - line_start);
    placed_ = true;
  }
  return false;
}

bool Reader::syntax_error(Syntax code) {
  return fail_at(pos_, std::string(syntax_message(code)), true, code);
}

bool Reader::syntax_error_peek(Syntax code) {
  // Counts the byte ahead as read, but does not go beyond the text: at the end the position is
  // size_ itself.
  return fail_at(pos_ + 1 < size_ ? pos_ + 1 : size_, std::string(syntax_message(code)), true,
                 code);
}

bool Reader::data_error(std::string message) {
  // The syntax code is a mere filler here, since failed_with ignores it unless syntax_ is set.
  return fail_at(SIZE_MAX, std::move(message), false, Syntax::kEofWhileParsingValue);
}

bool Reader::data_error_here(std::string message) {
  // If an earlier data error is still pending, the new message is dropped and the earlier one is
  // placed here.
  data_error(std::move(message));
  place_error();
  return false;
}

void Reader::place_error() {
  if (!failed_ || placed_) return;
  std::string message = std::move(message_);
  bool syntax = syntax_;
  Syntax code = code_;
  // fail_at refuses to act while failed_ is set, so it is cleared first; the message, already
  // moved out, would otherwise be lost.
  failed_ = false;
  fail_at(pos_, std::move(message), syntax, code);
}

// ---- Containers

bool Reader::begin_struct(std::string_view expected, bool& is_map) {
  int c = peek();
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingValue);
  if (c != '{' && c != '[') return invalid_type_ahead(expected);
  // The depth check comes before the bracket is consumed. When any begin_* step fails, the
  // matching end_* must not be called, as it would lower depth_ for a level that was not opened.
  if (!enter()) return false;
  ++pos_;
  is_map = c == '{';
  return true;
}

bool Reader::begin_map(std::string_view expected) {
  int c = peek();
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingValue);
  if (c != '{') return invalid_type_ahead(expected);
  if (!enter()) return false;
  ++pos_;
  return true;
}

bool Reader::begin_seq(std::string_view expected) {
  int c = peek();
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingValue);
  if (c != '[') return invalid_type_ahead(expected);
  if (!enter()) return false;
  ++pos_;
  return true;
}

// The closing steps run even after a failure: the white space and the bracket they read over
// decide where a pending data error is placed.
bool Reader::end_map(bool ok) {
  // Lowered before any return, so the depth stays balanced on failure too.
  --depth_;
  int c = peek();
  if (!ok || failed_) {
    // Stepping over the brace puts the position after it: a missing field in {"a":1 } is reported
    // at column 8.
    if (c == '}') ++pos_;
    place_error();
    return false;
  }
  if (c == '}') {
    ++pos_;
    return true;
  }
  if (c == ',') return syntax_error_peek(Syntax::kTrailingComma);
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingObject);
  return syntax_error_peek(Syntax::kTrailingCharacters);
}

bool Reader::end_seq(bool ok) {
  --depth_;
  int c = peek();
  if (!ok || failed_) {
    if (c == ']') {
      ++pos_;
    } else if (c == ',') {
      // When the failing element is followed by a comma, the position moves past it and the white
      // space after it, up to whatever comes next. The remaining elements are not read.
      ++pos_;
      peek();
    }
    place_error();
    return false;
  }
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    // A comma here means the reader stopped before the sequence did. With two elements wanted,
    // [1,2,3] gives "trailing characters" at column 6 and [1,2,] gives "trailing comma". The inner
    // peek runs first, so the error lands on the byte after the comma and any white space.
    return syntax_error_peek(peek() == ']' ? Syntax::kTrailingComma : Syntax::kTrailingCharacters);
  }
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingList);
  return syntax_error_peek(Syntax::kTrailingCharacters);
}

bool Reader::finish() {
  if (failed_) return false;
  // The white space is skipped by peek, so any byte it still finds is surplus.
  if (peek() >= 0) return syntax_error_peek(Syntax::kTrailingCharacters);
  return true;
}

bool Reader::next_key(bool& first, std::string_view& key) {
  if (failed_) return false;
  int c = peek();
  if (c == '}') return false;
  // A comma counts as a separator only after the first member. In {,"a":1} it falls through to the
  // key check and fails with "key must be a string".
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c < 0) {
    return syntax_error_peek(Syntax::kEofWhileParsingObject);
  } else if (first) {
    first = false;
  } else {
    return syntax_error_peek(Syntax::kExpectedObjectCommaOrEnd);
  }
  if (c == '"') {
    ++pos_;
    return parse_str(key);
  }
  // A brace can get here only after a comma, since one without it has already ended the map above.
  if (c == '}') return syntax_error_peek(Syntax::kTrailingComma);
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingValue);
  return syntax_error_peek(Syntax::kKeyMustBeAString);
}

bool Reader::colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingObject);
  return syntax_error_peek(Syntax::kExpectedColon);
}

// Leaves the first byte of the element unread for the value reader. A comma before the first
// element is therefore not reported here: the call returns true and the value reader meets the
// comma.
bool Reader::next_element(bool& first) {
  if (failed_) return false;
  int c = peek();
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c < 0) {
    return syntax_error_peek(Syntax::kEofWhileParsingList);
  } else if (first) {
    first = false;
  } else {
    // Two elements without a comma between them, as in [1 2], end here.
    return syntax_error_peek(Syntax::kExpectedListCommaOrEnd);
  }
  if (c == ']') return syntax_error_peek(Syntax::kTrailingComma);
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingValue);
  return true;
}

}  // namespace qx::models::json
