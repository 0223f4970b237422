// SourceLocation: the file and line of a call, for messages that say where they were raised.
// It stands in for std::source_location, which libstdc++ 12 offers only to compilers with
// __builtin_source_location (GCC; clang from 15 on), as clang 14 builds this code too.
#pragma once

namespace qx {

class SourceLocation {
 public:
  // As a default argument: where the call that uses the default was written.
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    return SourceLocation(file, line);
  }

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) noexcept : file_(file), line_(line) {}
  const char* file_;
  unsigned line_;
};

}  // namespace qx
