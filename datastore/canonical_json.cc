/*
 * Decides in one pass, without building a tree, whether a text is byte for byte in the form the
 * JSON writer prints: no whitespace, strictly ascending keys without escapes, and only the
 * writer's own escapes and number spellings. A false result therefore means "not in this form",
 * not "invalid JSON". scan_written_object also hands out the top-level members as views into the
 * text, which must outlive them. unescape_written_string relies on an earlier successful scan and
 * checks nothing itself.
 */
#include "datastore/internal/canonical_json.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "models/json/number_text.h"
#include "models/json/utf8.h"

namespace qx::datastore {
namespace {

// Deeper texts take the general path, which owns the nesting limit and its message.
constexpr int kMaxDepth = 64;

// All methods share the cursor p_, which only moves forward. After a false result it stays
// wherever the mismatch was found, so a failed scanner cannot be resumed.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return p_ == end_; }
  const char* position() const { return p_; }

  // `depth` is the level of the enclosing container; object() and array() receive one more.
  // Whitespace is not skipped anywhere: in "[1, 2]" the space after the comma lands in number(),
  // which finds no digit and fails.
  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(depth + 1, nullptr);
      case '[':
        return array(depth + 1);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // An object whose keys hold no escape and ascend strictly; top-level members to `members`.
  bool object(int depth, std::vector<JsonMember>* members) {
    if (depth > kMaxDepth || p_ == end_ || *p_ != '{') return false;
    ++p_;
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string_view previous;
    // An empty key is allowed in first place, yet would not sort after the empty `previous`, so
    // the first key skips the comparison.
    bool first = true;
    while (true) {
      if (p_ == end_ || *p_ != '"') return false;
      bool escaped = false;
      const char* key_start = p_ + 1;
      // The order check and the member list use the raw bytes of the key, which equal its text
      // only when there is no escape.
      if (!string(&escaped) || escaped) return false;
      // string() leaves p_ just past the closing quote, so p_ - 1 is the quote itself. For "ab":1
      // the cursor is at the colon and the key has length 2.
      std::string_view key(key_start, static_cast<size_t>(p_ - 1 - key_start));
      // The order is strict, so a duplicate key fails here too.
      if (!first && !ascending(previous, key)) return false;
      first = false;
      previous = key;
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      const char* value_start = p_;
      // Most values are strings: taken here without the general dispatch.
      if (p_ != end_ && *p_ == '"' ? !string(nullptr) : !value(depth)) return false;
      if (members != nullptr) {
        members->push_back(
            {key, std::string_view(value_start, static_cast<size_t>(p_ - value_start))});
      }
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

 private:
  // Whether `key` sorts after `previous`, as std::string_view orders them (by unsigned bytes).
  static bool ascending(std::string_view previous, std::string_view key) {
    // Differing first bytes settle the order without a full comparison. The casts matter where
    // char is signed: 0xC3 would otherwise sort before 'a'.
    if (!previous.empty() && !key.empty() && previous[0] != key[0]) {
      return static_cast<unsigned char>(previous[0]) < static_cast<unsigned char>(key[0]);
    }
    return previous < key;
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;  // '['
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      if (!value(depth)) return false;
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  // Matches a prefix only. In "truex" the word passes, and the caller then fails because it finds
  // neither a separator, a closing bracket nor the end.
  bool literal(const char* word) {
    size_t n = strlen(word);
    if (static_cast<size_t>(end_ - p_) < n || memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper-case digits are not the written form
  }

  // A string with only the writer's escapes and valid UTF-8; `escaped` tells whether it had any.
  // The caller has seen the opening quote.
  bool string(bool* escaped) {
    ++p_;  // '"'
    while (true) {
      skip_plain();
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (escaped != nullptr) *escaped = true;
        if (!escape()) return false;
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (!utf8_sequence()) return false;
    }
  }

  // Past the plain ASCII characters (no quote, backslash, control character or byte of a
  // multi-byte sequence) that the loop in string() would otherwise pass one by one.
  void skip_plain() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Signed: the bytes 0x80 and above count as below 0x20.
      __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmplt_epi8(v, space));
      // One bit per byte, the lowest for the first, so the count of trailing zero bits is the
      // number of plain bytes to pass. With a quote at index 2 and nothing special before it, p_
      // moves by 2. The count is undefined for zero, hence the test.
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask != 0) {
        p_ += __builtin_ctz(mask);
        return;
      }
      p_ += 16;
    }
#endif
    // Handles the last 15 bytes or fewer, or the whole run where SSE2 is absent.
    while (p_ != end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return;
      ++p_;
    }
  }

  bool escape() {
    if (end_ - p_ < 2) return false;
    char e = p_[1];
    if (e == '"' || e == '\\' || e == 'b' || e == 't' || e == 'n' || e == 'f' || e == 'r') {
      p_ += 2;
      return true;
    }
    // The four hex digits must begin with 00, and all six bytes must be present before p_[2] to
    // p_[5] are read.
    if (e != 'u' || end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0') return false;
    int hi = hex(p_[4]);
    int lo = hex(p_[5]);
    if (hi < 0 || lo < 0) return false;
    int code = hi * 16 + lo;
    // Only the control characters without a short escape are written as \u00xx.
    if (code >= 0x20 || code == 0x08 || code == 0x09 || code == 0x0a || code == 0x0c ||
        code == 0x0d) {
      return false;
    }
    p_ += 6;
    return true;
  }

  bool utf8_sequence() {
    char32_t cp;
    size_t n =
        models::json::decode_utf8(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0, cp);
    if (n == 0) return false;
    p_ += n;
    return true;
  }

  // An integer in its decimal form within the reader's integer kinds, or a double exactly as
  // the writer prints it.
  bool number() {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    // `digits` equals `start` exactly when there is no minus sign; the checks below use that as
    // the sign.
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == digits) return false;
    bool is_float = false;
    // This loop only finds the extent of the number, and from_chars judges it: "1-2" is taken
    // whole here, then fails because parsing stops at the second '-'. A '+' is not taken, so
    // "1e+5" fails as well.
    while (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) {
      is_float = true;
      ++p_;
    }
    std::string_view text(start, static_cast<size_t>(p_ - start));
    if (!is_float) {
      if (*digits == '0') return p_ - digits == 1 && start == digits;  // "0"; not "-0" or "01"
      uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars(digits, p_, magnitude);
      // A magnitude above the uint64_t range is reported through ec and refused.
      if (ec != std::errc() || ptr != p_) return false;
      // Without a sign the full uint64_t range passes; with one, the magnitude may reach
      // 9223372036854775808, which is INT64_MIN.
      return start == digits || magnitude <= static_cast<uint64_t>(INT64_MAX) + 1;
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(start, p_, value);
    if (ec != std::errc() || ptr != p_) return false;
    char written[models::json::kNumberBufferSize];
    // Printing the parsed value again and comparing bytes leaves one accepted spelling per double:
    // 1.5 and 1.50 cannot both pass.
    size_t n = models::json::json_number_chars(value, written);
    return std::string_view(written, n) == text;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

// The root object counts as depth 1. Text after its closing brace, even a newline, makes the scan
// fail, and a failure empties `members` so that no partial list gets out.
bool scan_written_object(std::string_view text, std::vector<JsonMember>& members) {
  members.clear();
  Scanner scanner(text);
  if (!scanner.object(1, &members) || !scanner.at_end()) {
    members.clear();
    return false;
  }
  return true;
}

bool is_written_object(std::string_view text) {
  Scanner scanner(text);
  return scanner.object(1, nullptr) && scanner.at_end();
}

// `value` still has its quotes and must have passed the scan; that is what makes the fixed offsets
// after a backslash valid. The result is appended to `out`, which is not cleared.
void unescape_written_string(std::string_view value, std::string& out) {
  value.remove_prefix(1);
  value.remove_suffix(1);
  size_t i = 0;
  while (i < value.size()) {
    size_t backslash = value.find('\\', i);
    if (backslash == std::string_view::npos) {
      out.append(value.substr(i));
      return;
    }
    out.append(value.substr(i, backslash - i));
    char e = value[backslash + 1];
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'u': {
        auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        // The first two hex digits are known to be 00, so only the last two count. They are
        // decimal or lower-case, which is why the lambda needs a single comparison.
        out.push_back(
            static_cast<char>(digit(value[backslash + 4]) * 16 + digit(value[backslash + 5])));
        i = backslash + 6;
        continue;
      }
      default:
        out.push_back(e);
        break;  // '"' and '\\'
    }
    i = backslash + 2;
  }
}

}  // namespace qx::datastore
