// The move of a misplaced module folder into its place (the target): copy into a staging folder
// beside the target, verify, write the recovery report, set an existing target aside, rename the
// staged copy into place, set the Roaming folder aside. Every rename is followed by a flush of
// the folders involved and never replaces an entry, so a crash at any point leaves the old or
// the new layout and no user data is lost. Runs under the migration lock, on the start-up
// thread. Log target qx_server::dirs.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "module_dirs/migration_copy.h"
#include "platform/result.h"

namespace qx::module_dirs {

// The points between the steps of a move, in order, at which a test may stop the process.
enum class MoveStep {
  kStaleStagingRemoved,
  kCopied,
  kVerified,
  kReportWritten,
  kNoteWritten,
  kTargetSetAside,
  kStagedMovedIn,
  kRoamingSetAside,
};

// Called after each step (fault injection in tests); empty in the program.
using MoveHook = std::function<void(MoveStep)>;

// Moves `misplaced` into `target` as above. A failure of any step before the staged copy is in
// place leaves the Roaming copy untouched and the target as it was (a set-aside target is moved
// back; an empty target folder stays removed), removes the staging folder and returns the
// error: "{target} has no parent", "{target} got a database meanwhile", the errors of
// copy_dir_tree and probe_sqlite_file, or the system's text. Staging folders of an attempt that
// was interrupted (the process ended) are removed first. A Roaming folder that cannot be set
// aside only gives a warning.
Result<void, std::string> migrate_module_dir(const std::filesystem::path& target,
                                             const std::filesystem::path& misplaced,
                                             const FileCopy& copy, const MoveHook& hook = {});

}  // namespace qx::module_dirs
