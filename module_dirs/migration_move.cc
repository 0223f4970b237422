#include "module_dirs/migration_move.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <unistd.h>

#include <system_error>

#include "datastore/probe.h"
#include "module_dirs/migration_choice.h"
#include "module_dirs/path_facts.h"
#include "module_dirs/path_text.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/private_files.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "program/markers.h"
#include "program/recovery_sources.h"

namespace qx::module_dirs {
namespace {

namespace fs = std::filesystem;

void remove_staging(const fs::path& staging) {
  std::error_code ignored;  // a staging folder that stays behind is removed at the next attempt
  fs::remove_all(staging, ignored);
}

void call(const MoveHook& hook, MoveStep step) {
  if (hook) hook(step);
}

// Staging folders beside the target are only ever copies whose source is still in place (the
// Roaming folder is set aside only after its copy has become the target); under the migration
// lock no other process works on one, so a staging folder found now belongs to an attempt that
// ended with its process.
void remove_stale_staging(const fs::path& target) {
  const std::string prefix = target.filename().string() + std::string(program::kMigratingMarker);
  std::error_code ec;
  fs::directory_iterator it(target.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->path().filename().string().starts_with(prefix) || !it->is_directory(type_ec) ||
        it->is_symlink(type_ec)) {
      continue;
    }
    log::info(kDirsTarget, "Removing {}, left by an interrupted migration", quoted(it->path()));
    remove_staging(it->path());
  }
}

// The first failing probe of the databases at the staged copy's top level.
Result<void, std::string> verify_staged_databases(const fs::path& staging) {
  for (const auto& entry : program::list_without_markers(staging)) {
    std::error_code ec;
    if (!entry.path().native().ends_with(".db") || !fs::is_regular_file(entry.path(), ec)) {
      continue;
    }
    auto probed = datastore::probe_sqlite_file(entry.path());
    if (!probed) return Err(std::move(probed.error().text));
  }
  return {};
}

// The empty note, created (or truncated) and flushed with its folder.
Result<void, std::string> write_selection_note(const fs::path& staging) {
  fs::path note = staging / kRecoverySelectedNote;
  auto opened = platform::open_private_file(note, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) {
    return Err(fmt::format("cannot create {}: {}", note.string(), strerror(opened.error())));
  }
  platform::UniqueFd fd = std::move(*opened);
  if (::fsync(fd.get()) != 0) {
    return Err(fmt::format("cannot flush {}: {}", note.string(), strerror(errno)));
  }
  if (auto closed = fd.close(); !closed) {
    return Err(fmt::format("cannot close {}: {}", note.string(), strerror(closed.error())));
  }
  if (auto synced = platform::sync_dir(staging); !synced) return Err(synced.error().message);
  return {};
}

program::ReplaceFile durable_replace() {
  return
      [](const fs::path& from, const fs::path& to) { return platform::rename_replacing(from, to); };
}

}  // namespace

Result<void, std::string> migrate_module_dir(const fs::path& target, const fs::path& misplaced,
                                             const FileCopy& copy, const MoveHook& hook) {
  const fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) {
    return Err(fmt::format("{} has no parent", quoted(target)));
  }
  if (auto made = platform::create_private_directories(parent); !made) {
    return Err(fmt::format("cannot create {}: {}", parent.string(), made.error().message()));
  }
  remove_stale_staging(target);
  call(hook, MoveStep::kStaleStagingRemoved);

  const std::string stamp = program::timestamp_suffix();
  const fs::path staging =
      program::unique_marker_path(target, program::kMigratingMarker, platform::uuid_v4());
  const bool target_had_database = program::holds_database_file(target);
  auto fail = [&](std::string error) -> Result<void, std::string> {
    remove_staging(staging);
    return Err(std::move(error));
  };

  if (auto copied = copy_dir_tree(misplaced, staging, copy); !copied) return fail(copied.error());
  call(hook, MoveStep::kCopied);
  if (auto verified = verify_staged_databases(staging); !verified) return fail(verified.error());
  if (auto flushed = flush_dir_tree(staging); !flushed) return fail(flushed.error());
  if (!target_had_database && program::holds_database_file(target)) {
    return fail(fmt::format("{} got a database meanwhile", quoted(target)));
  }
  call(hook, MoveStep::kVerified);

  const fs::path pre = program::unique_marker_path(target, program::kPreMigrationMarker, stamp);
  const fs::path migrated = program::unique_marker_path(misplaced, program::kMigratedMarker, stamp);
  program::RecoverySources report{target, pre, migrated, misplaced};
  const fs::path report_path = program::unique_marker_path(target, program::kRecoveryPendingMarker,
                                                           program::timestamp_suffix());
  if (auto written = program::write_recovery_sources(report_path, report, durable_replace());
      !written) {
    return fail(written.error().message);
  }
  call(hook, MoveStep::kReportWritten);
  if (auto noted = write_selection_note(staging); !noted) return fail(noted.error());
  call(hook, MoveStep::kNoteWritten);

  bool set_aside = false;
  if (entry_exists(target) && ::rmdir(target.c_str()) != 0) {
    // Not an empty folder: keep it whole under its ".pre-migration-" name.
    if (auto moved = platform::rename_noreplace(target, pre); !moved) {
      return fail(moved.error().message);
    }
    log::warn(kDirsTarget, "Moved existing {} aside to {}", quoted(target), quoted(pre));
    set_aside = true;
  }
  call(hook, MoveStep::kTargetSetAside);

  // Never replaces: an entry that appeared at the target meanwhile stays as it is.
  if (auto moved_in = platform::rename_noreplace(staging, target); !moved_in) {
    if (set_aside) {
      // Deliberately ignored: when the way back fails, the report still names the set-aside copy.
      (void)platform::rename_noreplace(pre, target);
    }
    return fail(moved_in.error().message);
  }
  call(hook, MoveStep::kStagedMovedIn);

  if (auto moved = platform::rename_noreplace(misplaced, migrated); !moved) {
    log::warn(kDirsTarget,
              "Migrated {} (written by Quorvix v0.14.0) to {}, but could not rename the original "
              "to {}: {}. It is no longer used.",
              quoted(misplaced), quoted(target), quoted(migrated), moved.error().message);
  } else {
    log::info(kDirsTarget,
              "Migrated {} (written by Quorvix v0.14.0) to {}; the original is kept at {}",
              quoted(misplaced), quoted(target), quoted(migrated));
  }
  call(hook, MoveStep::kRoamingSetAside);
  return {};
}

}  // namespace qx::module_dirs
