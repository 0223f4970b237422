#include "platform/known_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace qx::platform {
namespace {

// Sets an environment variable for the life of the object and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    ScopedEnv data("XDG_DATA_HOME", value);
    ScopedEnv config("XDG_CONFIG_HOME", value);
    EXPECT_EQ(local_data_dir(), std::filesystem::path("/home/someone/.local/share"));
    EXPECT_EQ(roaming_data_dir(), std::filesystem::path("/home/someone/.config"));
  }
}

TEST(KnownFolders, HostAndProcess) {
  EXPECT_FALSE(host_name().empty());
  EXPECT_GT(process_id(), 0);
}

}  // namespace
}  // namespace qx::platform
