// The plain copy of one file's bytes to a new path: the system's file copy of the migration of a
// data folder. The copy is not flushed to disk here; callers that need it durable flush it.
#pragma once

#include <filesystem>

#include "platform/atomic_file.h"
#include "platform/result.h"

namespace qx::platform {

// Copies the regular file `from` to `to`, which must not exist yet (it is created exclusively,
// with the owner's permission bits of `from` and none for group or others: the copy is private
// however open the source was). A source that is not a regular file (a link, a FIFO, a
// device, a folder) is refused without being read, so a FIFO never blocks the caller. A
// failed copy removes the partial file it created.
Result<void, FileError> copy_file_new(const std::filesystem::path& from,
                                      const std::filesystem::path& to);

}  // namespace qx::platform
