// The copy of a module folder for its migration: a recursive copy that takes only folders and
// regular files and verifies each copied file against its source chunk by chunk, and the flush
// of the copied tree to disk. Runs on the start-up thread; holds two 64 KiB buffers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/result.h"

namespace qx::module_dirs {

// The file-copy operation of a migration: copies one file's bytes to a new path; the error text
// on failure.
using FileCopy = std::function<Result<void, std::string>(const std::filesystem::path& from,
                                                         const std::filesystem::path& to)>;

// The system's plain file copy: refuses anything but a regular file, creates `to` exclusively.
Result<void, std::string> system_file_copy(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

// The size of the chunks in which a copy is compared with its source.
inline constexpr size_t kCompareChunk = 65536;

// Copies the folder `source` into the new folder `destination` (its parent must exist, it must
// not), entry by entry, without following links: a folder recursively, a regular file with
// `copy` followed by a comparison with its source. Errors: "{path} is not a regular file or dir"
// for a link, FIFO, socket or device ({path} the source entry, in quotes; nothing of it is
// opened), "{path} changed or was not copied faithfully" when a copy's length or bytes differ
// from its source, or the system's text of a failed operation. What was copied stays; the
// caller removes the destination. The copies' write-out to disk is started, not awaited.
Result<void, std::string> copy_dir_tree(const std::filesystem::path& source,
                                        const std::filesystem::path& destination,
                                        const FileCopy& copy);

// Flushes every file and folder of a tree to disk (each folder after its entries), so that a
// rename of the tree's root after it survives a power cut with the whole content. Links and
// special files are not followed. The system's text of the first failure.
Result<void, std::string> flush_dir_tree(const std::filesystem::path& root);

}  // namespace qx::module_dirs
