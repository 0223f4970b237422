// EnvTest: a fixture whose HOME, XDG_DATA_HOME ({Local}) and XDG_CONFIG_HOME ({Roaming}) point
// into a fresh temporary folder, with the process profile reset.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/atomic_file.h"
#include "program/profile.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace qx::program {

class EnvTest : public ::testing::Test {
 protected:
  EnvTest()
      : home_("HOME", (dir_ / "home").string()),
        local_env_("XDG_DATA_HOME", (dir_ / "local").string()),
        roaming_env_("XDG_CONFIG_HOME", (dir_ / "roaming").string()),
        log_level_("LOG_LEVEL", nullptr),
        hostname_("QX_TEST_HOSTNAME", nullptr) {
    // The members are built before this body runs, so the environment already points into the
    // temporary folder when the profile is reset.
    detail::reset_profile_for_tests();
  }
  // This body runs before the members are destroyed, so a profile set by a test does not reach the
  // next one.
  ~EnvTest() override { detail::reset_profile_for_tests(); }

  std::filesystem::path local() const { return dir_ / "local"; }
  std::filesystem::path roaming() const { return dir_ / "roaming"; }
  const std::filesystem::path& root() const { return dir_.path(); }

 public:
  // Writes a file, creating its folders.
  static void put(const std::filesystem::path& path, std::string_view content = "") {
    std::filesystem::create_directories(path.parent_path());
    // ASSERT_TRUE returns from put only, and needs its void return type; the calling test goes on
    // after a failed write.
    ASSERT_TRUE(platform::write_file_atomic(path, content));
  }
  // An unreadable file gives a marker text, so a comparison fails with a readable message.
  static std::string slurp(const std::filesystem::path& path) {
    auto text = platform::read_file(path);
    return text ? *text : std::string("<unreadable>");
  }

 protected:
 private:
  // Declared first because the variables below take paths from it; it is also destroyed last,
  // after they are restored.
  qx::testing::TempDir dir_;
  qx::testing::ScopedEnv home_;
  qx::testing::ScopedEnv local_env_;
  qx::testing::ScopedEnv roaming_env_;
  qx::testing::ScopedEnv log_level_;
  qx::testing::ScopedEnv hostname_;
};

}  // namespace qx::program
