#include "program/fatal.h"

#include <execinfo.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/lock_within.h"
#include "platform/mutex.h"

namespace qx::program {
namespace {

// A stop on a second thread while the first one's hook runs waits kHookWait at most.
Mutex& hook_mutex() {
  static auto* mu = new Mutex();  // never destroyed: a stop may come during exit
  return *mu;
}
constexpr std::chrono::seconds kHookWait{5};

// Set once this thread has begun a stop: a second stop on it (the hook threw, or ended in
// std::terminate) must not run the hook again, whose locks it may hold.
thread_local bool t_stopping = false;
FatalHook& hook() QX_REQUIRES(hook_mutex()) {
  static auto* h = new FatalHook();
  return *h;
}

std::string thread_name() {
  if (::gettid() == ::getpid()) return "main";
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') return name;
  return "<unnamed>";
}

// The call stack of the caller, one frame a line.
std::string call_stack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out = "stack backtrace:";
  for (int i = 0; i < n; ++i) {
    out += fmt::format("\n  {:>2}: {}", i, names != nullptr ? names[i] : "?");
  }
  std::free(names);
  return out;
}

}  // namespace

std::string panic_text(std::string_view message, const SourceLocation& where) {
  return fmt::format("thread '{}' panicked at '{}': {}:{}", thread_name(), message,
                     where.file_name(), where.line());
}

void set_fatal_hook(FatalHook h) {
  MutexLock lock(hook_mutex());
  hook() = std::move(h);
}

void fatal_stop(std::string_view message, SourceLocation where) {
  if (std::exchange(t_stopping, true)) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::_Exit(kFatalExitStatus);
  }
  std::string text = panic_text(message, where);
  {
    bool written = false;
    if (platform::lock_within(hook_mutex(), kHookWait)) {
      if (hook()) {
        try {
          hook()(text + "\n" + call_stack());
          written = true;
        } catch (...) {  // NOLINT(bugprone-empty-catch): the text goes to stderr below
        }
      }
      hook_mutex().unlock();
    }
    if (!written) std::fprintf(stderr, "%s\n", text.c_str());
  }
  std::fflush(nullptr);
  std::_Exit(kFatalExitStatus);
}

}  // namespace qx::program
