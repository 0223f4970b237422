/*
 * Drives coordinate_migration on real folders and databases under the fixture's local and roaming
 * roots. A test lays out a target and a misplaced copy, calls run(), then checks the folder in the
 * answer, the files left on disk and the log messages. The outcomes covered are nothing to do, a
 * migration, a target that wins over the Roaming data, a migration that fails, and two starts
 * racing for one lock. The last test goes through resolve_data_dir instead, to show that the
 * module folders use the same logic.
 */
#include "module_dirs/migration_coordinator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "module_dirs/path_text.h"
#include "platform/log.h"
#include "tests/module_dirs/history.h"
#include "tests/module_dirs/module_dirs_fixture.h"
#include "tests/module_dirs/tree.h"

namespace qx::module_dirs {
namespace {

namespace fs = std::filesystem;
using testing::events_of;
using testing::make_history;
using testing::read_tree;

class Coordinator : public ModuleDirsTest {
 public:
  fs::path target() const { return local() / "quorvix" / "qx-server-core"; }
  fs::path misplaced() const { return roaming() / "quorvix" / "qx-server-core"; }
  // The lock lies beside the target folder, not in it, so it never shows up in
  // read_tree(target()).
  fs::path lock_file() const { return local() / "quorvix" / "qx-server-core.migration-lock"; }
  // This report has a fixed name without a stamp, so a later start can find the one already
  // written.
  fs::path local_wins() const {
    return local() / "quorvix" / "qx-server-core.recovery-pending-local-wins";
  }
  // Uses the real file copy and no hook. The forked child further down calls coordinate_migration
  // itself because it has to pass a hook.
  MigrationAnswer run() { return coordinate_migration(target(), misplaced(), system_file_copy); }
  std::vector<std::string> warnings(const log::Capture& c) {
    return c.messages("qx_server::dirs", log::Level::kWarn);
  }
};

TEST_F(Coordinator, NothingToDoTakesNoLockAndSaysNothing) {
  make_history(target() / "sqlite.db", events_of("w", 100, 3));
  log::Capture capture;
  MigrationAnswer answer = run();
  EXPECT_EQ(answer.folder, target());
  EXPECT_FALSE(answer.migrated_database);
  // No lock file means that the "nothing to do" decision was made without locking, so an ordinary
  // start leaves no trace.
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_TRUE(capture.messages("qx_server::dirs", log::Level::kInfo).empty());
  EXPECT_TRUE(warnings(capture).empty());
}

TEST_F(Coordinator, MisplacedHistoryIsMigratedAndTheLockFileStays) {
  make_history(misplaced() / "sqlite.db", events_of("w", 100, 3));
  MigrationAnswer answer = run();
  EXPECT_EQ(answer.folder, target());
  EXPECT_TRUE(answer.migrated_database);
  // The empty lock file outlives the run. The second run below succeeds with it present, so its
  // existence alone must not be taken to mean that the lock is held.
  EXPECT_TRUE(fs::is_regular_file(lock_file()));
  EXPECT_EQ(fs::file_size(lock_file()), 0u);
  EXPECT_EQ(testing::read_history(target() / "sqlite.db"), events_of("w", 100, 3));
  // The next start keeps the target and takes the lock again without trouble.
  EXPECT_EQ(run().folder, target());

  // Files but no database: moved too, and no database reported.
  fs::remove_all(local());
  // Together with the removal of local(), which also takes the lock file, this lets the second
  // half begin with no trace of the first.
  fs::remove_all(roaming());
  put(misplaced() / "config.toml", "x");
  // The target exists here but is empty, which must not count as data of its own and stop the
  // move.
  fs::create_directories(target());
  answer = run();
  EXPECT_EQ(answer.folder, target());
  EXPECT_FALSE(answer.migrated_database);
  EXPECT_EQ(slurp(target() / "config.toml"), "x");
}

TEST_F(Coordinator, LocalWinsWritesTheReportOnceAndWarnsEachStart) {
  // The numbers decide the ranking: 9000 in the target beats 100 in the Roaming copy, so the
  // target stays in use. FailedMigrationUsesTheCopyChosenAfresh swaps them and gets the Roaming
  // copy.
  make_history(target() / "sqlite.db", events_of("w", 9000, 3));
  make_history(misplaced() / "sqlite.db", events_of("w", 100, 3));
  // Only the start of the warning is compared; what follows "see " is left open.
  const std::string leftover = quoted(misplaced()) +
                               " holds a database (data recorded while running v0.14.0), likely "
                               "from Quorvix v0.14.0, which wrote to Roaming %APPDATA% by mistake. "
                               "It is not used and was not migrated, because " +
                               quoted(target()) +
                               " already has data of its own, which stays in use. Nothing was "
                               "changed; see ";
  {
    // The inner scope ends this capture before the second start, so the warnings of each start are
    // counted separately.
    log::Capture capture;
    EXPECT_EQ(run().folder, target());
    ASSERT_EQ(warnings(capture).size(), 1u);
    EXPECT_TRUE(warnings(capture)[0].starts_with(leftover)) << warnings(capture)[0];
  }
  // Nothing was moved, so each backup entry names the folder still in place: the target appears
  // twice and the Roaming folder twice.
  std::string expected = "{\n  \"chosen_database\": " + quoted(target()) +
                         ",\n  \"local_backup\": " + quoted(target()) +
                         ",\n  \"roaming_backup\": " + quoted(misplaced()) +
                         ",\n  \"roaming_original\": " + quoted(misplaced()) + "\n}";
  EXPECT_EQ(slurp(local_wins()), expected);
  // Comparing content could not reveal a rewrite with the same bytes; the unchanged modification
  // time does.
  auto written_at = fs::last_write_time(local_wins());

  log::Capture capture;
  EXPECT_EQ(run().folder, target());
  EXPECT_EQ(slurp(local_wins()), expected);
  EXPECT_EQ(fs::last_write_time(local_wins()), written_at);
  ASSERT_EQ(warnings(capture).size(), 1u);
  EXPECT_TRUE(warnings(capture)[0].starts_with(leftover));
  // One entry is the sqlite.db made above. Reading the database to rank it must not leave side
  // files next to it.
  EXPECT_EQ(read_tree(misplaced()).size(), 1u) << "the Roaming copy is never changed";
}

TEST_F(Coordinator, LeftoverFilesAreOnlyWarnedAbout) {
  make_history(target() / "sqlite.db", events_of("w", 100, 3));
  put(misplaced() / "config.toml");
  log::Capture capture;
  EXPECT_EQ(run().folder, target());
  ASSERT_EQ(warnings(capture).size(), 1u);
  EXPECT_TRUE(warnings(capture)[0].starts_with(quoted(misplaced()) + " holds files, likely"));
  // With no database in the Roaming copy there is no choice between two histories to report, so
  // the warning is all that is produced.
  EXPECT_FALSE(fs::exists(local_wins()));
}

// A needed migration that fails keeps everything and runs on the copy that ranks higher.
TEST_F(Coordinator, FailedMigrationUsesTheCopyChosenAfresh) {
  struct Case {
    const char* name;
    std::function<void(Coordinator&)> setup;
    std::string error;
  };
  // The cases fail at different stages. A folder at the lock's path makes the lock impossible to
  // take, while the FIFO is met only when the Roaming files are handled.
  const Case cases[] = {
      {"lock failure", [](Coordinator& t) { fs::create_directories(t.lock_file()); },
       "Is a directory"},
      {"a FIFO in the Roaming copy",
       [](Coordinator& t) { ASSERT_EQ(::mkfifo((t.misplaced() / "fifo").c_str(), 0600), 0); },
       quoted(misplaced() / "fifo") + " is not a regular file or dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(local());
    fs::remove_all(roaming());
    make_history(target() / "sqlite.db", events_of("w", 100, 3));
    make_history(misplaced() / "sqlite.db", events_of("w", 9000, 3));
    c.setup(*this);
    // Snapshots are taken after the setup, so the planted FIFO is part of the expected Roaming
    // tree.
    auto before_target = read_tree(target());
    auto before_roaming = read_tree(misplaced());
    log::Capture capture;
    MigrationAnswer answer = run();
    // The Roaming copy ranks higher (9000 against 100), so it is used where it lies, and
    // migrated_database stays false because nothing moved.
    EXPECT_EQ(answer.folder, misplaced());
    EXPECT_FALSE(answer.migrated_database);
    auto w = warnings(capture);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], "Could not migrate " + quoted(misplaced()) + " to " + quoted(target()) + " (" +
                        c.error + "). Nothing was changed; using " + quoted(misplaced()) +
                        " and retrying on next start if needed.");
    EXPECT_EQ(read_tree(target()), before_target);
    EXPECT_EQ(read_tree(misplaced()), before_roaming);
  }
}

// Two starts at once: one migrates (a child held between its copy and its verification), the
// other waits for the lock, logs so, and then uses the target that the first one filled.
TEST_F(Coordinator, TwoStartsAtOnceOneMigratesTheOtherWaits) {
  make_history(misplaced() / "sqlite.db", events_of("w", 100, 5));
  // The child writes to ready once its copy is done, then blocks on go until the parent lets it
  // continue.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  // Forking comes before the second thread is started: a forked child has only the calling thread,
  // and a mutex held by another one would stay locked in it for ever.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The hook is called for other steps as well, and those must pass without blocking.
    MoveHook pause = [&](MoveStep step) {
      if (step != MoveStep::kCopied) return;
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(go[0], &c, 1);
    };
    // The result travels as the exit status. _exit skips destructors and exit handlers, so the
    // child neither cleans up the parent's test folders nor goes on running tests.
    MigrationAnswer a = coordinate_migration(target(), misplaced(), system_file_copy, pause);
    ::_exit(a.folder == target() && a.migrated_database ? 0 : 1);
  }
  char c = 0;
  // Once this byte arrives the child is inside its migration, so the second start below is certain
  // to meet a held lock.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  log::Capture capture;
  MigrationAnswer second;
  std::thread other([&] { second = run(); });
  const std::string waiting = "Waiting for another process to finish migrating " + quoted(target());
  // The loop ends as soon as the waiting message is logged. If it never comes, the deadline ends
  // the loop and the check after it fails instead of hanging.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (capture.messages("qx_server::dirs", log::Level::kInfo) !=
             std::vector<std::string>{waiting} &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(capture.messages("qx_server::dirs", log::Level::kInfo),
            std::vector<std::string>{waiting});
  // The child is released only after the wait for the message, so the two starts really overlap.
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  // The join must come before second is read, since the other thread writes it.
  other.join();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

  EXPECT_EQ(second.folder, target());
  EXPECT_FALSE(second.migrated_database);
  // The second start had already decided to migrate before it waited. With the lock in hand it
  // finds the work done, so it reports this through the usual failure text while still answering
  // the filled target.
  EXPECT_EQ(warnings(capture),
            std::vector<std::string>{"Could not migrate " + quoted(misplaced()) + " to " +
                                     quoted(target()) +
                                     " (already migrated by another process). Nothing was changed; "
                                     "using " +
                                     quoted(target()) + " and retrying on next start if needed."});
  EXPECT_EQ(testing::read_history(target() / "sqlite.db"), events_of("w", 100, 5));
}

// No coordinator is installed here, so the one in place after the fixture's reset must be the one
// that really moves data.
TEST_F(Coordinator, TheModuleFoldersUseTheMovingCoordinator) {
  make_history(misplaced() / "sqlite.db", events_of("w", 100, 5));
  EXPECT_EQ(resolve_data_dir("default"), target());
  EXPECT_TRUE(default_root_migrated());
  EXPECT_EQ(testing::read_history(target() / "sqlite.db"), events_of("w", 100, 5));
}

}  // namespace
}  // namespace qx::module_dirs
