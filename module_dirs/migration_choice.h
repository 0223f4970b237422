// The choice between a module folder's target under {Local} and its misplaced copy under
// {Roaming}: which of the two holds the history to use. The choice leans to the target: a
// failed existence query or database probe keeps the target, and unreadable history never
// counts as empty or older. Only reads; never fails. Log target qx_server::dirs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace qx::module_dirs {

enum class ModuleDirChoice { Target, Misplaced };

// "Target" or "Misplaced".
std::string_view choice_text(ModuleDirChoice choice);

// How much history a database holds: the latest event start (absent for an empty table) first,
// then the number of events.
struct HistoryRank {
  std::optional<int64_t> latest;
  uint64_t count = 0;

  friend bool operator==(const HistoryRank&, const HistoryRank&) = default;
  // An absent latest ranks below every present one; equal latests compare by count.
  friend bool operator<(const HistoryRank& a, const HistoryRank& b);
};

// "(Some(n), count)" or "(None, count)".
std::string rank_text(const HistoryRank& rank);

// Opens folder/file_name read-only (no create, busy time-out 5 s), runs the quick check and
// reads the latest start and the count of the table events. Errors: the SQLite error's text (no
// such file, not a database, no events table, locked, encrypted), or "quick_check reported:
// {first line}". Nothing is written to the file.
Result<HistoryRank, std::string> probe_database(const std::filesystem::path& folder,
                                                std::string_view file_name);

// Which copy holds the history to use ("Target" whenever the target holds a database and the
// choice was already made, or both hold one and the misplaced copy does not rank strictly
// higher).
ModuleDirChoice choose_module_dir(const std::filesystem::path& target,
                                  const std::filesystem::path& misplaced);

// "{name}.recovery-pending-local-wins" beside the target.
std::filesystem::path local_wins_report_path(const std::filesystem::path& target);

// The note that the choice between the copies was made, inside a module folder.
inline constexpr std::string_view kRecoverySelectedNote = ".windows-recovery-selected";

// The log target of folders, migration and recovery.
inline constexpr std::string_view kDirsTarget = "qx_server::dirs";

}  // namespace qx::module_dirs
