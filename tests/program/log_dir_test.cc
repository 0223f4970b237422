#include "program/log_dir.h"

#include <gtest/gtest.h>

#include "tests/program/env_fixture.h"

namespace qx::program {
namespace {

namespace fs = std::filesystem;
using LogDir = EnvTest;

// The folder follows the profile it is given, not the process profile, and is not created.
TEST_F(LogDir, PathOfTheGivenProfile) {
  set_profile("work");
  EXPECT_EQ(log_dir_path(kDefaultProfile, "qx-notify"), local() / "quorvix" / "Logs" / "qx-notify");
  EXPECT_EQ(log_dir_path("research", "qx-sync"), local() / "quorvix-research" / "Logs" / "qx-sync");
  EXPECT_FALSE(fs::exists(local() / "quorvix"));
  EXPECT_FALSE(fs::exists(local() / "quorvix-research"));
}

}  // namespace
}  // namespace qx::program
