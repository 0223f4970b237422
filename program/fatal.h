// Fatal stops of a program's start-up: failures that leave nothing sensible to do. Until logging
// runs the stop's text goes to standard error; once setup_logging has installed its hook it
// becomes an Error record of target "panic" in the console and the log file. The process then
// exits with status 101. Process-wide by nature (one hook per process). Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/source_location.h"

namespace qx::program {

inline constexpr int kFatalExitStatus = 101;

// Stops the process with `message` (see above); never returns, and never waits for long: a stop
// while another thread's stop runs the hook waits a few seconds at most, and a stop from inside
// the hook (it threw, or ended in std::terminate) writes to standard error alone.
[[noreturn]] void fatal_stop(std::string_view message,
                             SourceLocation where = SourceLocation::current());

// "thread '{name}' panicked at '{message}': {file}:{line}", the name of the calling thread being
// "main" for the process's first thread, else its system name, else "<unnamed>".
std::string panic_text(std::string_view message, const SourceLocation& where);

// The hook that writes a stop's record (`text` plus the call stack) and flushes every output.
// Installed by setup_logging; an empty function removes it.
using FatalHook = std::function<void(std::string_view text)>;
void set_fatal_hook(FatalHook hook);

}  // namespace qx::program
