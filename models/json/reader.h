// json::Reader: a pull reader over JSON text that reports the JSON facility's messages with
// their positions ("{} at line {} column {}"; lines from 1, the column counts the bytes read
// on the line). Record readers are written against it directly, without an intermediate value.
//
// Every reading function returns false once an error is set, and the first error stays.
// Syntax errors carry their position at once. Data errors (a value of the wrong type, a
// missing or duplicate field, a record's own message) are placed as follows:
//   - an error about the scalar just read (type, range, a string that does not parse) at the
//     index after it (data_error_here, and every read_* function);
//   - an error of a record visitor (missing, duplicate, invalid length, a converted value's
//     message) by the enclosing end_map / end_seq, after the white space that follows and the
//     closing bracket;
// so that positions agree with what peers of the system report.
//
// Nesting is limited to kMaxDepth arrays and objects together ("recursion limit exceeded"); a
// reader of a wrapper around data-level JSON (an export bundle) may allow its own levels on top.
// Strings that are kept are checked to be UTF-8 ("invalid unicode code point"); strings that
// are skipped are not. Not thread-safe; the text must outlive the reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/json/messages.h"
#include "models/json_value.h"
#include "platform/result.h"

namespace qx::models::json {

enum class Syntax : uint8_t {
  kEofWhileParsingList,
  kEofWhileParsingObject,
  kEofWhileParsingString,
  kEofWhileParsingValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedSomeIdent,
  kExpectedSomeValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidUnicodeCodePoint,
  kControlCharacterWhileParsingString,
  kKeyMustBeAString,
  kLoneLeadingSurrogateInHexEscape,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimitExceeded,
};

// "EOF while parsing a list", "expected `,` or `]`", "trailing comma", ...
std::string_view syntax_message(Syntax code);

class Reader {
 public:
  static constexpr int kMaxDepth = 128;
  // The most wrapper levels a reader may allow above kMaxDepth.
  static constexpr int kMaxWrapperDepth = 8;

  explicit Reader(std::string_view text) : text_(text.data()), size_(text.size()) {}
  // Nesting limited to kMaxDepth + `wrapper_depth` (0 to kMaxWrapperDepth).
  Reader(std::string_view text, int wrapper_depth)
      : text_(text.data()),
        size_(text.size()),
        max_depth_(kMaxDepth + std::clamp(wrapper_depth, 0, kMaxWrapperDepth)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- Errors
  bool failed() const { return failed_; }
  // The error (its position appended once placed).
  DecodeError error() const;
  // True when the error is this syntax error.
  bool failed_with(Syntax code) const { return failed_ && syntax_ && code_ == code; }
  void clear_error();
  bool syntax_error(Syntax code);       // placed at the current index
  bool syntax_error_peek(Syntax code);  // placed after the byte ahead
  // A data error to be placed by the enclosing end_map / end_seq (or place_error).
  bool data_error(std::string message);
  // A data error placed at the current index.
  bool data_error_here(std::string message);
  // Places a pending data error at the current index.
  void place_error();

  // ---- Position
  // Skips white space (space, \t, \n, \r); the byte ahead, or -1 at the end of the text.
  int peek();
  size_t index() const { return pos_; }

  // ---- Values (white space before them is skipped)
  // A null ahead is consumed and sets `is_null`; any other value is left for the caller.
  bool read_null(bool& is_null);
  // An integer within the signed 64-bit range ("invalid value: integer `…`, expected …" beyond
  // it, "invalid type" for any other value).
  bool read_i64(int64_t& out, std::string_view expected = "i64");
  // Any JSON number, as a double.
  bool read_f64(double& out, std::string_view expected = "f64");
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  bool read_string(std::string& out, std::string_view expected = "a string");
  // A string's text, valid until the next call on the reader.
  bool read_str(std::string_view& out, std::string_view expected = "a string");
  // Any value as a generic value (objects sorted, a repeated key keeps its last value).
  bool read_value(Json& out);
  // An object as a generic value; any other value is an invalid type.
  bool read_object(Json& out, std::string_view expected = "a map");
  // Reads over any value (an ignored member).
  bool skip_value();
  // Fails with the invalid type error for the value ahead (reading it to name it).
  bool invalid_type_ahead(std::string_view expected);

  // ---- Containers. A record is read as begin_struct, then its members through MapAccess or
  // its elements through SeqAccess, then end_map(ok) or end_seq(ok) whatever happened.
  // '{' or '[' ahead (consumed; `is_map` tells which); anything else is an invalid type.
  bool begin_struct(std::string_view expected, bool& is_map);
  bool begin_map(std::string_view expected = "a map");
  bool begin_seq(std::string_view expected = "a sequence");
  // The closing bracket of a map or sequence. With `ok` false a pending data error is placed
  // here and false is returned.
  bool end_map(bool ok);
  bool end_seq(bool ok);
  // The end of the document: only white space may follow ("trailing characters").
  bool finish();

  // Used by MapAccess and SeqAccess.
  bool next_key(bool& first, std::string_view& key);
  bool colon();
  bool next_element(bool& first);

 private:
  struct Number {
    enum Kind { kUnsigned, kSigned, kFloat } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };

  bool fail_at(size_t index, std::string message, bool syntax, Syntax code);
  bool enter();
  bool parse_ident(const char* rest);
  bool parse_number(bool positive, size_t start, Number& out);
  bool parse_str(std::string_view& out);
  bool parse_escape();
  bool hex4(uint32_t& out);
  bool skip_str();
  bool skip_escape();
  bool skip_number();
  bool read_scalar_number(Number& out, std::string_view expected);
  bool read_object_body(Json& out);
  bool read_array_body(Json& out);
  static std::string unexpected_number(const Number& n);

  const char* text_;
  size_t size_;
  size_t pos_ = 0;
  int max_depth_ = kMaxDepth;
  int depth_ = 0;
  std::string scratch_;
  // The first error.
  bool failed_ = false;
  bool placed_ = false;
  bool syntax_ = false;
  Syntax code_ = Syntax::kEofWhileParsingValue;
  std::string message_;
};

// The members of an open map, in order.
class MapAccess {
 public:
  explicit MapAccess(Reader& reader) : reader_(reader) {}
  // True with the next key (text valid until the next read); false at the closing brace
  // (left for end_map) or on an error (reader.failed()).
  bool next_key(std::string_view& key) { return reader_.next_key(first_, key); }
  // The colon before the member's value.
  bool colon() { return reader_.colon(); }

 private:
  Reader& reader_;
  bool first_ = true;
};

// The elements of an open sequence, in order.
class SeqAccess {
 public:
  explicit SeqAccess(Reader& reader) : reader_(reader) {}
  // True when an element follows (the reader stands before it); false at the closing bracket
  // (left for end_seq, and found again by every later call) or on an error.
  bool next() { return reader_.next_element(first_); }

 private:
  Reader& reader_;
  bool first_ = true;
};

// ---- Readers built of the ones above.

// A record in either form: '{' with its members read by `read_map(r, out)`, or '[' with its
// elements read by `read_seq(r, out)`; then the closing bracket.
template <class T, class ReadMap, class ReadSeq>
bool read_struct(Reader& r, std::string_view expected, T& out, ReadMap read_map, ReadSeq read_seq) {
  bool is_map;
  if (!r.begin_struct(expected, is_map)) return false;
  if (is_map) return r.end_map(read_map(r, out));
  return r.end_seq(read_seq(r, out));
}

// A sequence whose elements `read_element(r, element)` appends to `out` in order, up to the
// first that fails.
template <class T, class ReadElement>
bool read_list(Reader& r, std::vector<T>& out, ReadElement read_element) {
  if (!r.begin_seq("a sequence")) return false;
  SeqAccess seq(r);
  bool ok = true;
  while (seq.next()) {
    out.emplace_back();
    if (!read_element(r, out.back())) {
      ok = false;
      break;
    }
  }
  return r.end_seq(ok);
}

// The members of a record in map form. Member i of `names` is read by `read_field(r, i, out)`,
// at most once ("duplicate field"); other keys are skipped; the first `required` names must be
// present ("missing field"). `field_of(key)` gives a key's index, names.size() for others.
template <class T, class FieldOf, class ReadField>
bool read_record_map(Reader& r, std::span<const std::string_view> names, size_t required, T& out,
                     FieldOf field_of, ReadField read_field) {
  MapAccess map(r);
  std::vector<bool> seen(names.size());
  std::string_view key;
  while (map.next_key(key)) {
    const size_t field = field_of(key);
    if (field < names.size()) {
      if (seen[field]) return r.data_error(duplicate_field(names[field]));
      seen[field] = true;
    }
    if (!map.colon()) return false;
    if (!(field < names.size() ? read_field(r, field, out) : r.skip_value())) return false;
  }
  if (r.failed()) return false;
  for (size_t i = 0; i < required; ++i) {
    if (!seen[i]) return r.data_error(missing_field(names[i]));
  }
  return true;
}

// The elements of a record in sequence form: `count` of them, element i read by
// `read_field(r, i, out)`; fewer is "invalid length {}, expected {expected}".
template <class T, class ReadField>
bool read_record_seq(Reader& r, size_t count, std::string_view expected, T& out,
                     ReadField read_field) {
  SeqAccess seq(r);
  for (size_t i = 0; i < count; ++i) {
    if (!seq.next()) {
      if (r.failed()) return false;
      return r.data_error(invalid_length(i, expected));
    }
    if (!read_field(r, i, out)) return false;
  }
  return true;
}

// A whole text holding one value that `read(r, value)` reads, with nothing after it but white
// space: the value, or the first error.
template <class T, class Read>
Result<T, DecodeError> read_document(std::string_view text, Read read, int wrapper_depth = 0) {
  Reader reader(text, wrapper_depth);
  T value;
  if (read(reader, value) && reader.finish()) return value;
  return Err(reader.error());
}

}  // namespace qx::models::json
