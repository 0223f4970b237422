// RecoverySources: the report with which a migration of the data location hands the copies of
// a module folder to the history recovery. Written as a small JSON object through a temporary
// sibling file and a replacing rename; read back by the recovery and the legacy-layout test.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/result.h"

namespace qx::program {

// All four are module folders, not database files.
struct RecoverySources {
  std::filesystem::path chosen_database;  // the module folder in use
  std::filesystem::path local_backup;     // where the target was set aside (may not exist)
  std::filesystem::path roaming_backup;   // where the Roaming copy was moved (may not exist)
  std::optional<std::filesystem::path> roaming_original;  // the misplaced Roaming folder

  friend bool operator==(const RecoverySources&, const RecoverySources&) = default;
};

// Moves a file to a new path, replacing a file there (the migration passes rename_replacing).
using ReplaceFile = std::function<Result<void, platform::FileError>(
    const std::filesystem::path& from, const std::filesystem::path& to)>;

// The written form: "{", one line per field indented by two blanks, "}" with no line end.
// Fails with "path contains invalid UTF-8 characters" for a path that is not UTF-8.
Result<std::string, platform::FileError> recovery_sources_text(const RecoverySources& report);

// The temporary sibling of a report: its extension replaced by "tmp-{uuid}" (a name without a
// dot, or whose only dot leads, gets ".tmp-{uuid}" appended).
std::filesystem::path recovery_temp_path(const std::filesystem::path& destination);

// Writes the report to `destination`: an exclusively created temporary file, written and flushed,
// moved over the destination with `replace` (removed again when that fails), then the
// destination and its folder flushed. The first failure is returned.
Result<void, platform::FileError> write_recovery_sources(const std::filesystem::path& destination,
                                                         const RecoverySources& report,
                                                         const ReplaceFile& replace);

// Reads a report: "missing field `{key}`", "duplicate field `{key}`", a path that is no string,
// or a JSON syntax error give the reader's message; unknown keys are skipped, and a missing or
// null roaming_original reads as none.
Result<RecoverySources, std::string> read_recovery_sources(std::string_view text);

}  // namespace qx::program
