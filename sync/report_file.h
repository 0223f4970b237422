// The last-sync report as a file: its pretty JSON form and the reader of it, where the file
// lies, the save through an atomic replacement and the load. The save logs with the target
// qx_sync::report and never fails to its caller.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "sync/engine/report.h"

namespace qx::sync {

// The file form: pretty JSON (two-space indent), members in their fixed order, no final
// newline. Fails when a peer path is not valid UTF-8.
Result<std::string, std::string> report_file_text(const engine::SyncReport& report);

// $QX_SYNC_LAST_REPORT when set and not empty, else the report file in the process profile's
// server folder; "Could not get data dir" when there is no data folder.
Result<std::filesystem::path, std::string> last_report_path();

// Writes the report as the last-sync report (folders created, file replaced atomically; the
// temporary file is removed on any failure). Failures are logged as "Failed to persist last
// sync report: {}" and not returned.
void save_last_report(const engine::SyncReport& report);

// Reads a report file's text: members in any order, unknown ones skipped, `warnings` optional;
// or the array form. Errors are the JSON reader's messages with their position.
Result<engine::SyncReport, std::string> parse_report_text(std::string_view text);
// The stored report; nothing when no file is there. Errors: the path's, the read's, the parse's.
Result<std::optional<engine::SyncReport>, std::string> load_last_report();

}  // namespace qx::sync
