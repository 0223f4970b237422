// The process's limit of open descriptors (RLIMIT_NOFILE). Its soft value commonly stays at
// 1024 for the sake of select(), far below the hard one; a program that holds many connections
// or files at once raises it.
#pragma once

namespace qx::platform {

// Raises the soft limit of open descriptors to the hard limit; call once at start-up. When the
// system refuses (a hard limit beyond its own ceiling), the limit stays as it was: the program
// runs within it.
void raise_open_files_limit();

}  // namespace qx::platform
