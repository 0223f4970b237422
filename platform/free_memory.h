// Hands the memory that the allocator keeps free back to the system: mimalloc's when the program
// links it (it takes malloc over in the optimised programs), otherwise the C library's. For
// after a large piece of work has freed much of what it held; it takes a few milliseconds, so
// it belongs where nobody waits for it. Thread-safe.
#pragma once

namespace qx::platform {

void return_free_memory();

}  // namespace qx::platform
