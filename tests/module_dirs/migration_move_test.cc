/*
 * Checks migrate_module_dir, which stages a copy of the Roaming folder beside the target, sets an
 * existing target aside, renames the staged copy into place and then renames the Roaming original.
 * The tests use MoveHook to interfere at a chosen step and FileCopy to interfere during the copy.
 * Failures up to the move-in must leave the Roaming copy usable in its place; after it, the
 * migration counts as done. Leftovers are found by the markers in their names, such as
 * ".migrating-" for staging and ".pre-migration-" for a target set aside.
 */
#include "module_dirs/migration_move.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "module_dirs/migration_choice.h"
#include "module_dirs/path_text.h"
#include "platform/log.h"
#include "program/markers.h"
#include "program/recovery_sources.h"
#include "tests/datastore/db_files.h"
#include "tests/module_dirs/history.h"
#include "tests/module_dirs/module_dirs_fixture.h"
#include "tests/module_dirs/tree.h"

namespace qx::module_dirs {
namespace {

namespace fs = std::filesystem;
using testing::read_tree;
using testing::Tree;
using testing::write_tree;

// The entries of a folder whose names contain `part`.
std::vector<fs::path> entries_with(const fs::path& dir, std::string_view part) {
  std::vector<fs::path> found;
  // With an error code a missing folder gives an empty result instead of an exception, so callers
  // can ask about a root that was never created.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().find(part) != std::string::npos) found.push_back(e.path());
  }
  return found;
}

class MigrationMove : public ModuleDirsTest {
 public:
  fs::path target() const { return local() / "quorvix" / "qx-server-core"; }
  fs::path misplaced() const { return roaming() / "quorvix" / "qx-server-core"; }
  fs::path local_root() const { return local() / "quorvix"; }
  fs::path roaming_root() const { return roaming() / "quorvix"; }

 protected:
  // A Roaming copy as release 0.14.0 left it: configuration, device id and a real database.
  Tree make_roaming_copy() {
    write_tree(misplaced(),
               {{"config.toml", "# port = 5600\n"}, {"device_id", "abc"}, {"logs/", ""}});
    testing::make_history(misplaced() / "sqlite.db",
                          testing::events_of("window", 1'700'000'000, 20));
    // The tree is read back from disk because the bytes of the SQLite file are not known
    // beforehand.
    return read_tree(misplaced());
  }

  Result<void, std::string> migrate(const MoveHook& hook = {},
                                    const FileCopy& copy = system_file_copy) {
    return migrate_module_dir(target(), misplaced(), copy, hook);
  }

  // Returns the stamp in a name: for "qx-server-core.migrated-X" and ".migrated-" it gives "X".
  // The name must contain the marker, which holds for paths that entries_with found by the same
  // marker.
  static std::string suffix_after(const fs::path& p, std::string_view marker) {
    std::string name = p.filename().string();
    return name.substr(name.find(marker) + marker.size());
  }
};

TEST_F(MigrationMove, MissingTargetGetsTheCopyAndTheReportNamesEveryCopy) {
  Tree roaming_tree = make_roaming_copy();
  log::Capture capture;
  ASSERT_TRUE(migrate().has_value());

  // The target differs from the Roaming copy by one empty marker file. The set-aside original must
  // not get it, so it is compared with the plain tree below.
  Tree expected = roaming_tree;
  expected[std::string(kRecoverySelectedNote)] = "";
  EXPECT_EQ(read_tree(target()), expected);
  EXPECT_FALSE(fs::exists(misplaced()));
  auto migrated = entries_with(roaming_root(), ".migrated-");
  ASSERT_EQ(migrated.size(), 1u);
  EXPECT_EQ(read_tree(migrated[0]), roaming_tree);
  // Staging is gone because it was renamed into place, and nothing was set aside because there was
  // no target.
  EXPECT_TRUE(entries_with(local_root(), ".migrating-").empty());
  EXPECT_TRUE(entries_with(local_root(), ".pre-migration-").empty());

  auto reports = entries_with(local_root(), ".recovery-pending-");
  ASSERT_EQ(reports.size(), 1u);
  auto report = program::read_recovery_sources(slurp(reports[0]));
  ASSERT_TRUE(report.has_value()) << report.error();
  std::string stamp = suffix_after(migrated[0], ".migrated-");
  EXPECT_EQ(report->chosen_database, target());
  // The report names the set-aside path even though no such folder exists here; the path follows
  // from the stamp shared with the Roaming backup.
  EXPECT_EQ(report->local_backup, local_root() / ("qx-server-core.pre-migration-" + stamp));
  EXPECT_EQ(report->roaming_backup, migrated[0]);
  EXPECT_EQ(report->roaming_original, misplaced());
  EXPECT_NE(suffix_after(reports[0], ".recovery-pending-"), stamp)
      << "the report has its own stamp";

  EXPECT_EQ(capture.messages("qx_server::dirs", log::Level::kInfo),
            std::vector<std::string>{"Migrated " + quoted(misplaced()) +
                                     " (written by Quorvix v0.14.0) to " + quoted(target()) +
                                     "; the original is kept at " + quoted(migrated[0])});
  EXPECT_TRUE(capture.messages("qx_server::dirs", log::Level::kWarn).empty());
}

TEST_F(MigrationMove, EmptyTargetIsRemovedAndATargetWithContentIsSetAside) {
  Tree roaming_tree = make_roaming_copy();
  fs::create_directories(target());
  {
    log::Capture capture;
    ASSERT_TRUE(migrate().has_value());
    EXPECT_TRUE(capture.messages("qx_server::dirs", log::Level::kWarn).empty());
    // An empty target holds nothing worth keeping, so it leaves neither a set-aside folder nor a
    // warning.
    EXPECT_TRUE(entries_with(local_root(), ".pre-migration-").empty());
  }

  // A second migration over a target with content: it is kept whole beside the target.
  Tree old_target = read_tree(target());
  // Putting the original back makes a second migration possible. It also removes the only
  // ".migrated-" entry, so exactly one is expected again below.
  fs::rename(entries_with(roaming_root(), ".migrated-")[0], misplaced());
  log::Capture capture;
  ASSERT_TRUE(migrate().has_value());
  auto pre = entries_with(local_root(), ".pre-migration-");
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_EQ(read_tree(pre[0]), old_target);
  EXPECT_EQ(capture.messages("qx_server::dirs", log::Level::kWarn),
            std::vector<std::string>{"Moved existing " + quoted(target()) + " aside to " +
                                     quoted(pre[0])});
  // One stamp names both set-aside folders of one migration.
  auto migrated = entries_with(roaming_root(), ".migrated-");
  ASSERT_EQ(migrated.size(), 1u);
  EXPECT_EQ(suffix_after(pre[0], ".pre-migration-"), suffix_after(migrated[0], ".migrated-"));
}

// Every failure before the staged copy is in place leaves both copies as they were and no
// staging folder; a report written before the failure stays for the recovery.
TEST_F(MigrationMove, FailuresLeaveBothCopiesAsTheyWere) {
  // An empty setup or hook means no interference of that kind. report_stays tells whether the
  // failure comes after the report is written, and target_appears whether the hook itself creates
  // the target.
  struct Case {
    const char* name;
    std::function<void(MigrationMove&)> setup;
    MoveHook hook;
    std::string error_part;
    bool report_stays;
    bool target_appears = false;
  };
  auto fifo = [](MigrationMove& t) {
    ASSERT_EQ(::mkfifo((t.misplaced() / "logs" / "pipe").c_str(), 0600), 0);
  };
  auto link = [](MigrationMove& t) { fs::create_symlink("/etc", t.misplaced() / "logs" / "etc"); };
  // The damage is in other.db while sqlite.db stays sound, so checking only the main database
  // would not be enough.
  auto corrupt = [](MigrationMove& t) {
    datastore::testing::make_sample_db(t.misplaced() / "other.db");
    datastore::testing::damage_middle(t.misplaced() / "other.db");
  };
  // The hooks receive only the step, so they capture the path by value instead of reaching for the
  // fixture.
  const fs::path target_path = target();
  // The database turns up after the copy, when the decision to migrate is long made. The target
  // must therefore be looked at again before it is set aside, or a live database would be pushed
  // out of use.
  auto db_appears = [target_path](MoveStep step) {
    if (step == MoveStep::kCopied) {
      fs::create_directories(target_path);
      datastore::testing::make_sample_db(target_path / "sqlite.db", 10);
    }
  };
  // Here the folder turns up when the target's name should be free. The move-in must fail with
  // "File exists" and not replace or merge with it.
  auto folder_appears = [target_path](MoveStep step) {
    if (step == MoveStep::kTargetSetAside) {
      fs::create_directories(target_path);
      ASSERT_TRUE(platform::write_file_atomic(target_path / "late", "mine"));
    }
  };
  // The first four cases fail before the report is written and so leave none; the last one fails
  // at the move-in, when the report is already on disk.
  const Case cases[] = {
      {"fifo", fifo, {}, " is not a regular file or dir", false},
      {"symlink", link, {}, " is not a regular file or dir", false},
      {"corrupt database", corrupt, {}, "quick_check on ", false},
      {"database appears", {}, db_appears, " got a database meanwhile", false, true},
      {"target appears before the move", {}, folder_appears, "File exists", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(local());
    fs::remove_all(roaming());
    make_roaming_copy();
    if (c.setup) c.setup(*this);
    // The whole Roaming root is recorded after the setup, so a renamed original would show up as a
    // difference as well as a changed file.
    Tree roaming_before = read_tree(roaming());
    auto moved = migrate(c.hook);
    ASSERT_FALSE(moved.has_value());
    EXPECT_NE(moved.error().find(c.error_part), std::string::npos) << moved.error();
    EXPECT_EQ(read_tree(roaming()), roaming_before);
    EXPECT_TRUE(entries_with(local_root(), ".migrating-").empty());
    EXPECT_EQ(entries_with(local_root(), ".recovery-pending-").size(), c.report_stays ? 1u : 0u);
    EXPECT_EQ(fs::exists(target()), c.target_appears);
    if (c.target_appears) {
      // The marker belongs to the staged copy, so its absence shows that the folder at the target
      // is still the one the hook made.
      EXPECT_FALSE(fs::exists(target() / kRecoverySelectedNote));
    }
  }
}

// A running older server writes the Roaming database between its copy and the comparison.
TEST_F(MigrationMove, SourceRewrittenUnderTheCompareChangesNothing) {
  make_roaming_copy();
  // The target has content but no database, so there is something that could wrongly be set aside.
  write_tree(target(), {{"config.toml", "mine"}});
  Tree target_before = read_tree(target());
  FileCopy copy_then_rewrite = [](const fs::path& from,
                                  const fs::path& to) -> Result<void, std::string> {
    auto copied = system_file_copy(from, to);
    if (copied && from.filename() == "sqlite.db") {
      // The source gets a new event only after its copy succeeded, so the copy is faithful to a
      // state that no longer exists. Accepting it would lose the late event.
      testing::make_history(from, testing::events_of("late-bucket", 1'800'000'000, 1, "late"));
    }
    return copied;
  };
  auto moved = migrate({}, copy_then_rewrite);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(),
            quoted(misplaced() / "sqlite.db") + " changed or was not copied faithfully");
  EXPECT_EQ(read_tree(target()), target_before);
  EXPECT_TRUE(fs::is_regular_file(misplaced() / "sqlite.db"));
  // The trailing dot matters: it matches the stamped neighbours of the target but not the folder
  // "qx-server-core" itself.
  EXPECT_EQ(testing::count_with(local_root(), "qx-server-core."), 0u);  // no staging, no report
  EXPECT_EQ(testing::count_with(roaming_root(), ".migrated-"), 0u);
}

TEST_F(MigrationMove, ATargetSetAsideIsMovedBackWhenTheMoveInFails) {
  make_roaming_copy();
  write_tree(target(), {{"config.toml", "mine"}});
  Tree target_before = read_tree(target());
  // Something takes the target's place after it was set aside: the staged copy must not go
  // there, and the set-aside target cannot return; it stays named in the report.
  const fs::path target_path = target();
  auto moved = migrate([&](MoveStep step) {
    if (step == MoveStep::kTargetSetAside) {
      auto pre = entries_with(local_root(), ".pre-migration-");
      ASSERT_EQ(pre.size(), 1u);
      // Both the set-aside folder and the free name are taken away, so neither the move-in nor the
      // move back can succeed.
      fs::rename(pre[0], local_root() / "elsewhere");
      fs::create_directories(target_path);
    }
  });
  ASSERT_FALSE(moved.has_value());
  // A plain POSIX rename may replace an empty folder. That the target is still empty shows that
  // the move-in refuses even then.
  EXPECT_TRUE(fs::is_empty(target()));

  // The move-in fails while the set-aside target's name is free: it comes back.
  fs::remove_all(local());
  // Only the target is rebuilt: the failed attempt left the Roaming copy where it was, and the
  // second attempt uses it again.
  write_tree(target(), {{"config.toml", "mine"}});
  auto failed = migrate([&](MoveStep step) {
    if (step == MoveStep::kTargetSetAside) {
      // Make the move-in fail by removing the staged copy's folder from under it.
      auto staging = entries_with(local_root(), ".migrating-");
      ASSERT_EQ(staging.size(), 1u);
      // With its source gone the rename into place must fail, while the target's name is still
      // free for the set-aside folder to return to.
      fs::remove_all(staging[0]);
    }
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(read_tree(target()), target_before);
  // The folder was renamed back and not copied, so no second version of it stays behind.
  EXPECT_TRUE(entries_with(local_root(), ".pre-migration-").empty());
}

TEST_F(MigrationMove, ATargetThatIsAFileIsSetAsideToo) {
  Tree roaming_tree = make_roaming_copy();
  put(target(), "a file in the folder's place");
  ASSERT_TRUE(migrate().has_value());
  auto pre = entries_with(local_root(), ".pre-migration-");
  ASSERT_EQ(pre.size(), 1u);
  // The file is set aside by the same rename as a folder would be, so its content survives under
  // the new name.
  EXPECT_EQ(slurp(pre[0]), "a file in the folder's place");
  EXPECT_EQ(read_tree(target()).at("sqlite.db"), roaming_tree.at("sqlite.db"));
}

// This is the counterpart of the "corrupt database" case above, where a damaged other.db at the
// top level stops the migration.
TEST_F(MigrationMove, OnlyTopLevelDatabasesAreProbed) {
  make_roaming_copy();
  // A damaged database in a sub-folder and a ".db" file without the SQLite header both pass.
  datastore::testing::make_sample_db(misplaced() / "logs" / "nested.db");
  datastore::testing::damage_middle(misplaced() / "logs" / "nested.db");
  write_tree(misplaced(), {{"notes.db", "plain text"}});
  EXPECT_TRUE(migrate().has_value());
}

TEST_F(MigrationMove, RoamingFolderThatCannotBeSetAsideOnlyWarns) {
  make_roaming_copy();
  const fs::path roaming_copy = misplaced();
  const fs::path moved_away = roaming() / "elsewhere";
  log::Capture capture;
  auto moved = migrate([&](MoveStep step) {
    // At this step the new data is already in place. Taking the Roaming folder away makes the one
    // remaining rename fail for lack of a source.
    if (step == MoveStep::kStagedMovedIn) fs::rename(roaming_copy, moved_away);
  });
  // Reporting a failure now would be wrong, since the target is complete; the problem is only
  // logged.
  ASSERT_TRUE(moved.has_value()) << moved.error();
  auto warnings = capture.messages("qx_server::dirs", log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  // The middle of the message holds the new name and the cause, which vary, so only its start and
  // end are checked.
  EXPECT_TRUE(warnings[0].starts_with("Migrated " + quoted(misplaced()) +
                                      " (written by Quorvix v0.14.0) to " + quoted(target()) +
                                      ", but could not rename the original to "));
  EXPECT_TRUE(warnings[0].ends_with(". It is no longer used.")) << warnings[0];
  EXPECT_TRUE(fs::exists(target() / "sqlite.db"));
}

TEST_F(MigrationMove, StagingLeftByAnInterruptedAttemptIsRemoved) {
  Tree roaming_tree = make_roaming_copy();
  write_tree(local_root() / "qx-server-core.migrating-0000", {{"sqlite.db", "partial"}});
  // This name shares the first letters but belongs to another module. Cleanup must match
  // "qx-server-core.migrating-" in full, or it would delete a neighbour's staging folder.
  write_tree(local_root() / "qx-server-core-other.migrating-1111", {{"keep", ""}});
  ASSERT_TRUE(migrate().has_value());
  EXPECT_FALSE(fs::exists(local_root() / "qx-server-core.migrating-0000"));
  EXPECT_TRUE(fs::exists(local_root() / "qx-server-core-other.migrating-1111" / "keep"));
  EXPECT_EQ(read_tree(target()).at("sqlite.db"), roaming_tree.at("sqlite.db"));
}

TEST_F(MigrationMove, TargetWithoutParentFails) {
  // std::filesystem gives "/" as the parent path of "/", so testing for an empty parent would not
  // catch this. No Roaming copy exists either, and the error shows that the target is checked
  // first.
  auto moved = migrate_module_dir("/", misplaced(), system_file_copy);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), quoted("/") + " has no parent");
}

}  // namespace
}  // namespace qx::module_dirs
