#include "platform/free_memory.h"

#include <malloc.h>

// mimalloc's own collection, present only when the program links mimalloc.
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace qx::platform {

void return_free_memory() {
  if (mi_collect != nullptr) {
    mi_collect(true);
    return;
  }
  // Deliberately ignored: whether anything was returned changes nothing for the caller.
  (void)malloc_trim(0);
}

}  // namespace qx::platform
