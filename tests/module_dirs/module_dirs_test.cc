/*
 * Checks how module folders are named, created and remembered for each profile. A recording
 * coordinator stands in for the real migration, so the tests can count how often it is asked, with
 * which paths, and whether its answer is used. The fixture resets the shared table around each
 * test; a test that needs a second fresh state resets it itself and must then install its
 * coordinator again.
 */
#include "module_dirs/module_dirs.h"

#include <gtest/gtest.h>

#include "program/fatal.h"
#include "program/log_dir.h"
#include "tests/module_dirs/module_dirs_fixture.h"

namespace qx::module_dirs {
namespace {

namespace fs = std::filesystem;

// Records every call and answers a fixed folder.
class RecordingCoordinator : public MigrationCoordinator {
 public:
  // Kept apart from the coordinator, which is handed over as a unique_ptr, so the test can still
  // read the calls and carry the count across a reset.
  struct Log {
    std::vector<std::pair<fs::path, fs::path>> calls;
  };
  RecordingCoordinator(Log& log, std::optional<fs::path> answer, bool migrated)
      : log_(log), answer_(std::move(answer)), migrated_(migrated) {}
  MigrationAnswer coordinate(const fs::path& target, const fs::path& misplaced) override {
    log_.calls.emplace_back(target, misplaced);
    // Without a fixed answer the coordinator gives back the target it was asked about, as if the
    // data were already in place.
    return {answer_.value_or(target), migrated_};
  }

 private:
  // A reference, so the test's log must be alive whenever coordinate is called.
  Log& log_;
  std::optional<fs::path> answer_;
  bool migrated_;
};

using ModuleDirs = ModuleDirsTest;

TEST_F(ModuleDirs, NamedProfileFoldersAndLogs) {
  program::set_profile("work");
  EXPECT_EQ(resolve_config_dir(), local() / "quorvix-work" / "qx-server-core");
  EXPECT_TRUE(fs::is_directory(local() / "quorvix-work" / "qx-server-core"));
  EXPECT_EQ(program::resolve_log_dir("qx-server-core"),
            local() / "quorvix-work" / "Logs" / "qx-server-core");
  EXPECT_TRUE(fs::is_directory(local() / "quorvix-work" / "Logs" / "qx-server-core"));
  // module_dir_path only works out the path; the next check confirms that it creates nothing,
  // unlike the resolve functions.
  EXPECT_EQ(module_dir_path("default", "qx-sync"), local() / "quorvix" / "qx-sync");
  EXPECT_FALSE(fs::exists(local() / "quorvix" / "qx-sync"));
}

TEST_F(ModuleDirs, CoordinatorRunsOncePerFolderAndItsAnswerIsUsed) {
  RecordingCoordinator::Log log;
  fs::path roaming_copy = roaming() / "quorvix" / "qx-server-core";
  set_migration_coordinator(std::make_unique<RecordingCoordinator>(log, roaming_copy, true));
  EXPECT_EQ(resolve_config_dir(), roaming_copy);
  EXPECT_EQ(resolve_data_dir("default"), roaming_copy);
  // Config and data of the default profile share one folder, so the second lookup must use the
  // remembered answer and not ask again.
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].first, local() / "quorvix" / "qx-server-core");
  EXPECT_EQ(log.calls[0].second, roaming_copy);
  // The recording coordinator creates nothing, so the folder it answered was made by the resolving
  // code.
  EXPECT_TRUE(fs::is_directory(roaming_copy));
  EXPECT_TRUE(default_root_migrated());

  // Another root: its own call, and a move there does not count for the default root.
  detail::reset_module_dirs_for_tests();
  set_migration_coordinator(std::make_unique<RecordingCoordinator>(log, std::nullopt, true));
  EXPECT_EQ(resolve_data_dir("work"), local() / "quorvix-work" / "qx-server-core");
  EXPECT_EQ(log.calls.size(), 2u);
  EXPECT_FALSE(default_root_migrated());
  // Logs are never migrated.
  EXPECT_EQ(program::resolve_log_dir("qx-server-core"),
            local() / "quorvix" / "Logs" / "qx-server-core");
  EXPECT_EQ(log.calls.size(), 2u);
}

TEST_F(ModuleDirs, UncreatableFolderStops) {
  put(local() / "quorvix", "a file where the profile root should be");
  // EXPECT_EXIT runs the call in a child process, so the fatal exit does not end the test run.
  EXPECT_EXIT(resolve_config_dir(), ::testing::ExitedWithCode(program::kFatalExitStatus),
              "Unable to create dir: ");
  EXPECT_EXIT(program::resolve_log_dir("qx-server-core"),
              ::testing::ExitedWithCode(program::kFatalExitStatus), "Unable to create log dir: ");
  // Unlike the two calls above, ensure_module_dir returns the error and leaves the decision to its
  // caller.
  auto sync_dir = ensure_module_dir(local(), "quorvix", "qx-sync");
  ASSERT_FALSE(sync_dir);
  EXPECT_TRUE(sync_dir.error().starts_with("Unable to create dir: ")) << sync_dir.error();
  // A different root is not blocked by the file, so the same call succeeds there.
  EXPECT_EQ(ensure_module_dir(local(), "quorvix-work", "qx-sync"),
            local() / "quorvix-work" / "qx-sync");
}

}  // namespace
}  // namespace qx::module_dirs
