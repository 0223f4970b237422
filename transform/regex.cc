/*
 * Compiles patterns with PCRE2 and searches subjects with them. compile makes the engine's code,
 * tries to add JIT code, and sets up a match context with the backtracking limit and a callback
 * that supplies a JIT stack. Both search overloads end in run, which turns the engine's return
 * code into found, not found or an error. Each Regex owns its code and context, while match data
 * and JIT stacks belong to the calling thread.
 */
#include "transform/regex.h"

#include <fmt/format.h>
#include <pcre2.h>

#include <memory>
#include <utility>

#include "models/json/messages.h"

namespace qx::transform {
namespace {

std::string engine_message(int code) {
  PCRE2_UCHAR buffer[256];
  // A negative result means that the code has no message or the text did not fit. sizeof serves as
  // the size because the code units are bytes here.
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return fmt::format("regular expression error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
struct JitStackDeleter {
  void operator()(pcre2_jit_stack* s) const { pcre2_jit_stack_free(s); }
};

// One match block per thread: only whether a match exists is read, so one pair is enough
// for every pattern (a larger match reports rc 0, still a match).
pcre2_match_data* thread_match_data() {
  // Created at the first use on this thread and freed when the thread ends. A failed creation is
  // not retried: run then reports out of memory for every later search on that thread.
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create(1, nullptr));
  return data.get();
}

// One JIT stack per thread, larger than the engine's 32 KiB default so that nested patterns
// over long titles do not fail early.
pcre2_jit_stack* thread_jit_stack(void*) {
  // If creation fails, the null makes the engine use its own 32 KiB stack.
  thread_local std::unique_ptr<pcre2_jit_stack, JitStackDeleter> stack(
      pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr));
  return stack.get();
}

PCRE2_SPTR subject_ptr(std::string_view s) {
  // A default string_view has null data, which some PCRE2 releases refuse even at length zero.
  static const char kEmpty[1] = {0};
  return reinterpret_cast<PCRE2_SPTR>(s.data() ? s.data() : kEmpty);
}

}  // namespace

std::string RegexCompileError::text() const {
  return fmt::format("{} at offset {}", message, offset);
}

std::string RegexCompileError::debug() const {
  return fmt::format("CompileError {{ offset: {}, message: {} }}", offset,
                     models::json::debug_quote(message));
}

Subject::Subject(std::string_view text) : text_(text), valid_(is_valid_utf8(text)) {}

Result<Regex, RegexCompileError> Regex::compile(std::string_view pattern, Options options) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(subject_ptr(pattern), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                                   &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    return Err(
        RegexCompileError{engine_message(error_code), static_cast<std::size_t>(error_offset)});
  }
  // Without JIT support (or memory for it) the interpreter runs the same pattern.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // ignored: falls back to the interpreter
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  if (context == nullptr) {
    // No Regex owns the code yet, so it must be freed by hand.
    pcre2_code_free(code);
    return Err(RegexCompileError{"out of memory", 0});
  }
  pcre2_set_match_limit(context, options.match_limit);
  // Passing a callback instead of a stack lets each match fetch its own thread's stack; one stack
  // must not serve two matches at once.
  pcre2_jit_stack_assign(context, thread_jit_stack, nullptr);
  return Regex(std::string(pattern), code, context);
}

Regex::Regex(std::string pattern, pcre2_real_code_8* code, pcre2_real_match_context_8* context)
    : pattern_(std::move(pattern)), code_(code), context_(context) {}

// The source is left with null handles, which the PCRE2 free functions ignore, so its destructor
// releases nothing.
Regex::Regex(Regex&& other) noexcept
    : pattern_(std::move(other.pattern_)),
      code_(std::exchange(other.code_, nullptr)),
      context_(std::exchange(other.context_, nullptr)) {}

Regex& Regex::operator=(Regex&& other) noexcept {
  // Self-assignment would otherwise free the handles and then keep pointing at them.
  if (this != &other) {
    pcre2_match_context_free(context_);
    pcre2_code_free(code_);
    pattern_ = std::move(other.pattern_);
    code_ = std::exchange(other.code_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

Regex::~Regex() {
  pcre2_match_context_free(context_);
  pcre2_code_free(code_);
}

std::size_t Regex::memory_size() const {
  std::size_t total = sizeof(Regex) + pattern_.capacity();
  if (code_ == nullptr) return total;
  std::size_t size = 0;
  if (pcre2_pattern_info(code_, PCRE2_INFO_SIZE, &size) == 0) total += size;
  std::size_t jit = 0;
  if (pcre2_pattern_info(code_, PCRE2_INFO_JITSIZE, &jit) == 0) total += jit;
  return total;
}

Result<bool, RegexMatchError> Regex::search(std::string_view subject) const {
  return run(subject, 0);
}

Result<bool, RegexMatchError> Regex::search(const Subject& subject) const {
  // Skipping the check on malformed text is undefined behaviour in PCRE2, so an invalid subject
  // goes through the engine's check and comes back as an error.
  return run(subject.text(), subject.valid_utf8() ? PCRE2_NO_UTF_CHECK : 0);
}

Result<bool, RegexMatchError> Regex::run(std::string_view subject, uint32_t options) const {
  pcre2_match_data* data = thread_match_data();
  // A moved-from Regex has no code and gets the out-of-memory error as well.
  if (code_ == nullptr || data == nullptr) {
    return Err(RegexMatchError{PCRE2_ERROR_NOMEMORY, engine_message(PCRE2_ERROR_NOMEMORY)});
  }
  int rc = pcre2_match(code_, subject_ptr(subject), subject.size(), 0, options, data, context_);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  return Err(RegexMatchError{rc, engine_message(rc)});
}

}  // namespace qx::transform
