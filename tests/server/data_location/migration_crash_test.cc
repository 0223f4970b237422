// A start killed with SIGKILL at each point of a migration (a child process stopped by a
// fault-injection hook): the next start finds the old or the new layout, completes or undoes
// the move, and every event of both copies is still readable from the database in use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "module_dirs/migration_coordinator.h"
#include "module_dirs/module_dirs.h"
#include "server/data_location/db_path.h"
#include "tests/module_dirs/history.h"
#include "tests/module_dirs/module_dirs_fixture.h"
#include "tests/module_dirs/tree.h"

namespace qx::server::data_location {
namespace {

namespace fs = std::filesystem;
using module_dirs::testing::count_with;
using module_dirs::testing::History;

class MigrationCrash : public module_dirs::ModuleDirsTest {
 protected:
  fs::path target() const { return local() / "quorvix" / "qx-server-core"; }
  fs::path misplaced() const { return roaming() / "quorvix" / "qx-server-core"; }

  // The Local copy holds an older history, the Roaming copy a later one: the Roaming copy wins.
  void make_copies() {
    fs::remove_all(local());
    fs::remove_all(roaming());
    put(target() / "config.toml", "# local\n");
    module_dirs::testing::make_history(target() / "sqlite.db", local_events_);
    put(misplaced() / "config.toml", "# roaming\n");
    put(misplaced() / "device_id", "roaming-device");
    module_dirs::testing::make_history(misplaced() / "sqlite.db", roaming_events_);
  }

  // Runs a start's migration in a child that kills itself where `kill_at` says.
  void start_killed(const module_dirs::MoveHook& kill_at,
                    const module_dirs::FileCopy& copy = module_dirs::system_file_copy) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      module_dirs::coordinate_migration(target(), misplaced(), copy, kill_at);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  }

  // A whole start as the server makes it: module folder (migrated by the default coordinator),
  // then the database path with its recovery.
  fs::path next_start() {
    module_dirs::detail::reset_module_dirs_for_tests();
    auto db = resolve_db_path("default");
    EXPECT_TRUE(db.has_value());
    return db.value_or(fs::path());
  }

  const History local_events_ =
      merged(module_dirs::testing::events_of("window", 1'600'000'000, 6, "local"),
             module_dirs::testing::events_of("afk", 1'600'000'000, 3, "local"));
  const History roaming_events_ =
      module_dirs::testing::events_of("window", 1'700'000'000, 12, "roaming");
};

TEST_F(MigrationCrash, KilledBetweenAnyTwoStepsLosesNoEvent) {
  const module_dirs::MoveStep steps[] = {module_dirs::MoveStep::kStaleStagingRemoved,
                                         module_dirs::MoveStep::kCopied,
                                         module_dirs::MoveStep::kVerified,
                                         module_dirs::MoveStep::kReportWritten,
                                         module_dirs::MoveStep::kNoteWritten,
                                         module_dirs::MoveStep::kTargetSetAside,
                                         module_dirs::MoveStep::kStagedMovedIn,
                                         module_dirs::MoveStep::kRoamingSetAside};
  for (module_dirs::MoveStep step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    make_copies();
    start_killed([step](module_dirs::MoveStep now) {
      if (now == step) ::raise(SIGKILL);
    });
    fs::path db = next_start();
    EXPECT_EQ(db, target() / "sqlite.db");
    EXPECT_EQ(module_dirs::testing::read_history(db), merged(local_events_, roaming_events_));
    EXPECT_TRUE(fs::is_regular_file(target() / ".windows-recovery-selected"));
    EXPECT_EQ(slurp(target() / "device_id"), "roaming-device");
    EXPECT_EQ(count_with(local() / "quorvix", ".migrating-"), 0u) << "staging left behind";
    EXPECT_EQ(module_dirs::testing::key_value(db, "windows_python_recovery"), "pending");

    // A further start merges nothing again and makes no new backup.
    size_t backups = count_with(target(), ".recovery-backup-");
    EXPECT_EQ(module_dirs::testing::read_history(next_start()),
              merged(local_events_, roaming_events_));
    EXPECT_EQ(count_with(target(), ".recovery-backup-"), backups);
  }
}

TEST_F(MigrationCrash, KilledInTheMiddleOfCopyingTheDatabase) {
  make_copies();
  module_dirs::FileCopy half_then_die = [](const fs::path& from,
                                           const fs::path& to) -> Result<void, std::string> {
    if (from.filename() == "sqlite.db") {
      auto bytes = platform::read_file(from).value();
      (void)platform::write_file_atomic(to, bytes.substr(0, bytes.size() / 2));
      ::raise(SIGKILL);
    }
    return module_dirs::system_file_copy(from, to);
  };
  start_killed({}, half_then_die);
  EXPECT_EQ(count_with(local() / "quorvix", ".migrating-"), 1u);
  fs::path db = next_start();
  EXPECT_EQ(module_dirs::testing::read_history(db), merged(local_events_, roaming_events_));
  EXPECT_EQ(count_with(local() / "quorvix", ".migrating-"), 0u);
}

}  // namespace
}  // namespace qx::server::data_location
