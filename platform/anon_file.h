// Anonymous files and pipes: a temporary file that has no name (the system removes it when its
// last descriptor closes, also when the process dies) and a pipe whose ends are not inherited
// by child processes. Also the process-wide switch that turns a write to a closed pipe or
// socket into an EPIPE error instead of a fatal signal.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace qx::platform {

// The system's temporary folder: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_folder();

// A fresh file in the temporary folder, open for reading and writing, without a name. Error:
// the system's reason.
Result<UniqueFd, std::string> create_anonymous_temp_file();

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe with the system's default buffer, both ends close-on-exec. Error: the system's reason.
Result<Pipe, std::string> open_pipe();

// Ignores SIGPIPE in the whole process; writes to a broken pipe or socket then fail with EPIPE.
void ignore_sigpipe();

}  // namespace qx::platform
