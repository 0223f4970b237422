// Regex: one compiled PCRE2 pattern (UTF and Unicode properties on, JIT when available, a
// backtracking limit). Owns the compiled code; immutable after compile, so one Regex may be
// searched from any number of threads at once (match data is per thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "models/json/utf8.h"
#include "platform/result.h"

// The engine's handles, kept out of this header.
struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

namespace qx::transform {

// A pattern that does not compile: the engine's message and the byte offset in the pattern
// where it stopped.
struct RegexCompileError {
  std::string message;
  std::size_t offset = 0;

  // "missing closing parenthesis at offset 1"
  std::string text() const;
  // CompileError { offset: 1, message: "missing closing parenthesis" }
  std::string debug() const;
  friend bool operator==(const RegexCompileError&, const RegexCompileError&) = default;
};

// A search the engine gave up on or refused (backtracking limit, invalid UTF-8 subject, …).
struct RegexMatchError {
  int code = 0;         // the engine's negative error code
  std::string message;  // the engine's message, e.g. "match limit exceeded"
  friend bool operator==(const RegexMatchError&, const RegexMatchError&) = default;
};

// A subject whose UTF-8 validity was checked once, so that searching it with several patterns
// skips the engine's own check each time. Borrows the text: it must outlive the Subject.
class Subject {
 public:
  explicit Subject(std::string_view text);
  std::string_view text() const { return text_; }
  bool valid_utf8() const { return valid_; }

 private:
  std::string_view text_;
  bool valid_;
};

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF), the same rule the engine applies (the JSON reader's rule too).
using models::json::is_valid_utf8;

class Regex {
 public:
  // The backtracking limit of a search (the engine's match limit): a search that needs more
  // steps fails with an error instead of running on.
  static constexpr uint32_t kDefaultMatchLimit = 1'000'000;

  struct Options {
    uint32_t match_limit = kDefaultMatchLimit;
  };

  // Compiles `pattern` (UTF-8; PCRE2_UTF | PCRE2_UCP). Errors: the engine's compile error.
  static Result<Regex, RegexCompileError> compile(std::string_view pattern, Options options);
  static Result<Regex, RegexCompileError> compile(std::string_view pattern) {
    return compile(pattern, Options{});
  }

  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  // Unanchored search: true when the pattern is found anywhere in the subject (the pattern
  // itself may anchor). Errors: the engine gave up (limit) or refused the subject (bad UTF-8).
  Result<bool, RegexMatchError> search(std::string_view subject) const;
  // The same over a subject checked once: a valid subject skips the engine's UTF-8 check.
  Result<bool, RegexMatchError> search(const Subject& subject) const;

  // The pattern text as compiled.
  const std::string& pattern() const { return pattern_; }

  // The memory this compiled pattern holds, in bytes: the engine's code, its JIT code and the
  // pattern text.
  std::size_t memory_size() const;

 private:
  Regex(std::string pattern, pcre2_real_code_8* code, pcre2_real_match_context_8* context);
  Result<bool, RegexMatchError> run(std::string_view subject, uint32_t options) const;

  // Constant after construction.
  std::string pattern_;
  pcre2_real_code_8* code_ = nullptr;
  pcre2_real_match_context_8* context_ = nullptr;
};

}  // namespace qx::transform
