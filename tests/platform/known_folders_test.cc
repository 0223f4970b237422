/*
 * Sets environment variables for the length of a scope and checks which folders and host name
 * result. The lookups must read the environment at the time of the call, since the tests change it
 * within one process.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace qx::platform {
namespace {

using qx::testing::ScopedEnv;

TEST(KnownFolders, XdgVariablesWinOverHome) {
  ScopedEnv home("HOME", "/home/someone");
  ScopedEnv data("XDG_DATA_HOME", "/tmp/data");
  ScopedEnv config("XDG_CONFIG_HOME", "/tmp/config");
  EXPECT_EQ(local_data_dir(), std::filesystem::path("/tmp/data"));
  EXPECT_EQ(roaming_data_dir(), std::filesystem::path("/tmp/config"));
  EXPECT_EQ(home_dir(), std::filesystem::path("/home/someone"));
}

TEST(KnownFolders, FallBackUnderHomeWhenUnsetEmptyOrRelative) {
  ScopedEnv home("HOME", "/home/someone");
  // Null stands for an unset variable. A relative value is passed over like an empty one, so the
  // result does not hang on the working directory.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    ScopedEnv data("XDG_DATA_HOME", value);
    ScopedEnv config("XDG_CONFIG_HOME", value);
    EXPECT_EQ(local_data_dir(), std::filesystem::path("/home/someone/.local/share"));
    EXPECT_EQ(roaming_data_dir(), std::filesystem::path("/home/someone/.config"));
  }
}

TEST(KnownFolders, HostAndProcess) {
  {
    ScopedEnv unset("QX_TEST_HOSTNAME", nullptr);
    EXPECT_FALSE(host_name().empty());
  }
  EXPECT_GT(process_id(), 0);
}

TEST(KnownFolders, TestHostNameStandsInUnlessEmpty) {
  {
    ScopedEnv stand_in("QX_TEST_HOSTNAME", "device-a");
    EXPECT_EQ(host_name(), "device-a");
  }
  ScopedEnv empty("QX_TEST_HOSTNAME", "");
  EXPECT_NE(host_name(), "");
  EXPECT_NE(host_name(), "device-a");
}

}  // namespace
}  // namespace qx::platform
