// Typed and generic values of the pull reader.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "models/json/messages.h"
#include "models/json/reader.h"
#include "models/json/utf8.h"

namespace qx::models::json {

// Words the number by the kind parse_number chose, so 5 and 5.0 are described differently in the
// error text.
std::string Reader::unexpected_number(const Number& n) {
  switch (n.kind) {
    case Number::kUnsigned:
      return unexpected_unsigned(n.u);
    case Number::kSigned:
      return unexpected_signed(n.i);
    case Number::kFloat:
      break;
  }
  return unexpected_float(n.f);
}

// Reports a value of the wrong type. Scalars are parsed first so that the message can describe
// them, which means a malformed one gives its syntax error instead: 01 is an invalid number, not a
// wrong type. Arrays and objects are named from their bracket alone. Callers handle the end of the
// input themselves before coming here.
bool Reader::invalid_type_ahead(std::string_view expected) {
  int c = peek();
  std::string unexpected;
  switch (c) {
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      unexpected = "null";
      break;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      unexpected = unexpected_bool(true);
      break;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      unexpected = unexpected_bool(false);
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      size_t start = pos_;
      bool positive = c != '-';
      if (!positive) ++pos_;
      Number n;
      if (!parse_number(positive, start, n)) return false;
      unexpected = unexpected_number(n);
      break;
    }
    case '"': {
      ++pos_;
      std::string_view s;
      // The view may lie in scratch_, so the message text is built from it before anything else is
      // parsed.
      if (!parse_str(s)) return false;
      unexpected = unexpected_string(s);
      break;
    }
    case '[':
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default:
      return syntax_error_peek(Syntax::kExpectedSomeValue);
  }
  return data_error_here(invalid_type(unexpected, expected));
}

// Succeeds with is_null false when another value is ahead, and leaves that value unread for the
// typed read that follows. Once an 'n' is seen there is no way back: anything but null is then a
// syntax error.
bool Reader::read_null(bool& is_null) {
  is_null = false;
  if (peek() != 'n') return !failed_;
  ++pos_;
  if (!parse_ident("ull")) return false;
  is_null = true;
  return true;
}

bool Reader::read_scalar_number(Number& out, std::string_view expected) {
  int c = peek();
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingValue);
  // Taken before the sign is consumed, because parse_number converts the text from here.
  size_t start = pos_;
  if (c == '-') {
    ++pos_;
    return parse_number(false, start, out);
  }
  if (c >= '0' && c <= '9') return parse_number(true, start, out);
  return invalid_type_ahead(expected);
}

// Takes integers only. 1.0 is a type error although its value is whole, and so is
// -9223372036854775809, which parse_number holds as a double.
bool Reader::read_i64(int64_t& out, std::string_view expected) {
  Number n;
  if (!read_scalar_number(n, expected)) return false;
  switch (n.kind) {
    case Number::kUnsigned:
      // 9223372036854775808 is an integer but one above INT64_MAX, so it is reported as an invalid
      // value rather than a wrong type.
      if (n.u > static_cast<uint64_t>(INT64_MAX)) {
        return data_error_here(invalid_value(unexpected_unsigned(n.u), expected));
      }
      out = static_cast<int64_t>(n.u);
      return true;
    case Number::kSigned:
      out = n.i;
      return true;
    case Number::kFloat:
      break;
  }
  return data_error_here(invalid_type(unexpected_float(n.f), expected));
}

// Accepts every number kind; integers beyond 2^53 may be rounded by the conversion.
bool Reader::read_f64(double& out, std::string_view expected) {
  Number n;
  if (!read_scalar_number(n, expected)) return false;
  switch (n.kind) {
    case Number::kUnsigned:
      out = static_cast<double>(n.u);
      return true;
    case Number::kSigned:
      out = static_cast<double>(n.i);
      return true;
    case Number::kFloat:
      out = n.f;
      return true;
  }
  return true;
}

// `out` is written before the rest of the word is checked, so it means something only when the
// result is true.
bool Reader::read_bool(bool& out, std::string_view expected) {
  int c = peek();
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingValue);
  if (c == 't') {
    ++pos_;
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++pos_;
    out = false;
    return parse_ident("alse");
  }
  return invalid_type_ahead(expected);
}

// The view follows the rules of parse_str: copy it before the next string is read, as read_string
// does.
bool Reader::read_str(std::string_view& out, std::string_view expected) {
  int c = peek();
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingValue);
  if (c != '"') return invalid_type_ahead(expected);
  ++pos_;
  return parse_str(out);
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  std::string_view s;
  if (!read_str(s, expected)) return false;
  out.assign(s);
  return true;
}

// Runs after enter() and after the '[' is consumed. Each element is added as null and filled in
// place, which spares a move of nested values.
bool Reader::read_array_body(Json& out) {
  out = Json::array();
  auto& elements = out.get_ref<Json::array_t&>();
  SeqAccess seq(*this);
  bool ok = true;
  while (seq.next()) {
    elements.emplace_back();
    if (!read_value(elements.back())) {
      ok = false;
      break;
    }
  }
  // The loop also ends when seq.next() itself fails, so failed_ is consulted besides the result of
  // the elements.
  return end_seq(ok && !failed_);
}

bool Reader::read_object_body(Json& out) {
  out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  MapAccess map(*this);
  bool ok = true;
  // May point into scratch_, which the member's value can overwrite; the key is therefore copied
  // into the map before the value is read.
  std::string_view key_text;
  while (map.next_key(key_text)) {
    // Members mostly arrive in order, so the hint at the end is usually right; a repeated key
    // finds its slot and gets the later value.
    auto it = members.emplace_hint(members.end(), std::string(key_text), nullptr);
    if (!map.colon() || !read_value(it->second)) {
      ok = false;
      break;
    }
  }
  return end_map(ok && !failed_);
}

// Picks the form by the first byte and recurses through the array and object bodies, with enter()
// bounding the nesting. After a failure `out` may hold a partly built value.
bool Reader::read_value(Json& out) {
  int c = peek();
  switch (c) {
    case -1:
      return syntax_error_peek(Syntax::kEofWhileParsingValue);
    case 'n':
      ++pos_;
      out = nullptr;
      return parse_ident("ull");
    case 't':
      ++pos_;
      out = true;
      return parse_ident("rue");
    case 'f':
      ++pos_;
      out = false;
      return parse_ident("alse");
    case '"': {
      ++pos_;
      std::string_view s;
      if (!parse_str(s)) return false;
      // Makes an empty string first and assigns into it, so the bytes are copied once, straight
      // from the view.
      out = Json(Json::value_t::string);
      out.get_ref<Json::string_t&>().assign(s);
      return true;
    }
    case '[':
      if (!enter()) return false;
      ++pos_;
      return read_array_body(out);
    case '{':
      if (!enter()) return false;
      ++pos_;
      return read_object_body(out);
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    size_t start = pos_;
    bool positive = c != '-';
    if (!positive) ++pos_;
    Number n;
    if (!parse_number(positive, start, n)) return false;
    // The kind is kept in the stored value: 5 is stored unsigned, -5 signed and 5.0 as a double,
    // and the writer prints each by that kind.
    switch (n.kind) {
      case Number::kUnsigned:
        out = n.u;
        break;
      case Number::kSigned:
        out = n.i;
        break;
      case Number::kFloat:
        out = n.f;
        break;
    }
    return true;
  }
  return syntax_error_peek(Syntax::kExpectedSomeValue);
}

bool Reader::read_object(Json& out, std::string_view expected) {
  int c = peek();
  if (c < 0) return syntax_error_peek(Syntax::kEofWhileParsingValue);
  if (c != '{') return invalid_type_ahead(expected);
  if (!enter()) return false;
  ++pos_;
  return read_object_body(out);
}

// Each turn of the outer loop reads a scalar or an opening bracket; the inner loop then takes
// closing brackets up to a comma or a first element, and an object's key is read last. In
// [1,{"a":2}] the '[' moves to the stack when '{' opens, comes back at '}', and the final ']'
// finds the stack empty and ends the skip.
bool Reader::skip_value() {
  // Iterative, with the frames of the enclosing arrays and objects on a small stack.
  char stack[kMaxDepth + kMaxWrapperDepth];
  int top = 0;
  // The innermost open bracket is kept here, outside the stack, so a run of scalars in one array
  // never touches the stack.
  char enclosing = 0;
  for (;;) {
    int c = peek();
    char frame = 0;
    switch (c) {
      case -1:
        return syntax_error_peek(Syntax::kEofWhileParsingValue);
      case 'n':
        ++pos_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++pos_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++pos_;
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        ++pos_;
        if (!skip_number()) return false;
        break;
      case '"':
        ++pos_;
        if (!skip_str()) return false;
        break;
      case '[':
      case '{':
        // Applies the limit of enter() without changing depth_: the levels already entered, those
        // on the stack and the innermost one are added up.
        if (depth_ + top + (enclosing ? 1 : 0) >= max_depth_) {
          return syntax_error_peek(Syntax::kRecursionLimitExceeded);
        }
        if (enclosing) stack[top++] = enclosing;
        enclosing = 0;
        ++pos_;
        frame = static_cast<char>(c);
        break;
      default:
        if (c >= '0' && c <= '9') {
          if (!skip_number()) return false;
          break;
        }
        return syntax_error_peek(Syntax::kExpectedSomeValue);
    }
    bool accept_comma;
    char current;
    // Directly after an opening bracket a closing one may follow but no comma, so [] passes and
    // [,1] fails at the comma.
    if (frame) {
      accept_comma = false;
      current = frame;
    } else if (enclosing) {
      accept_comma = true;
      current = enclosing;
      enclosing = 0;
    } else if (top > 0) {
      accept_comma = true;
      current = stack[--top];
    } else {
      return true;
    }
    for (;;) {
      int d = peek();
      if (d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((d == ']' && current == '[') || (d == '}' && current == '{')) {
        ++pos_;
        // Nothing is left on the stack, so the bracket just closed belongs to the value being
        // skipped.
        if (top == 0) return true;
        current = stack[--top];
        accept_comma = true;
        continue;
      }
      if (d < 0) {
        return syntax_error_peek(current == '[' ? Syntax::kEofWhileParsingList
                                                : Syntax::kEofWhileParsingObject);
      }
      if (accept_comma) {
        return syntax_error_peek(current == '[' ? Syntax::kExpectedListCommaOrEnd
                                                : Syntax::kExpectedObjectCommaOrEnd);
      }
      break;
    }
    // Consumes key and colon so that the next turn starts at the member's value. After a comma a
    // '}' ends up here and is refused, since a key has to follow.
    if (current == '{') {
      int d = peek();
      if (d < 0) return syntax_error_peek(Syntax::kEofWhileParsingObject);
      if (d != '"') return syntax_error_peek(Syntax::kKeyMustBeAString);
      ++pos_;
      if (!skip_str()) return false;
      d = peek();
      if (d < 0) return syntax_error_peek(Syntax::kEofWhileParsingObject);
      if (d != ':') return syntax_error_peek(Syntax::kExpectedColon);
      ++pos_;
    }
    enclosing = current;
  }
}

}  // namespace qx::models::json
