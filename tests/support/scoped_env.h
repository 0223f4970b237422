// ScopedEnv: an environment variable set (or unset) for the life of the object and restored
// afterwards. TempRoots: fresh HOME, XDG_DATA_HOME and XDG_CONFIG_HOME folders under one
// temporary folder, for tests of code that reads the per-user folders.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace qx::testing {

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
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class TempRoots {
 public:
  TempRoots()
      : home_("HOME", make(dir_ / "home").c_str()),
        data_("XDG_DATA_HOME", make(dir_ / "data").c_str()),
        config_("XDG_CONFIG_HOME", make(dir_ / "config").c_str()) {}

  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path data() const { return dir_ / "data"; }
  std::filesystem::path config() const { return dir_ / "config"; }

 private:
  static std::filesystem::path make(std::filesystem::path path) {
    std::filesystem::create_directories(path);
    return path;
  }

  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv data_;
  ScopedEnv config_;
};

}  // namespace qx::testing
