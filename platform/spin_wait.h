// spin_until: waits for a condition that another thread is about to make true, by polling
// instead of sleeping, so that neither thread takes a wake-up. Between polls it pauses the
// processor; every few microseconds it yields it, so that on a busy machine the thread it waits
// for can run there.
#pragma once

#include <chrono>
#include <thread>

namespace qx::platform {

// Polls `ready` until it returns true (then true) or `limit` has passed (then false); a limit
// of 0 or less looks once.
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds limit) {
  if (ready()) return true;
  if (limit.count() <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (unsigned n = 1;; ++n) {
    if (ready()) return true;
    if (n % 64 == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
}

}  // namespace qx::platform
