// Tmpfs: a tmpfs of a given size mounted on a folder (created when missing) while the object
// lives, for tests of what a full disk does. Mounting needs root; a test skips when mounted()
// is false, saying error().
#pragma once

#include <filesystem>
#include <string>

namespace qx::testing {

class Tmpfs {
 public:
  // `size` as the mount option takes it ("4m").
  Tmpfs(const std::filesystem::path& where, const std::string& size);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Whether the tmpfs now has the new size.
  bool resize(const std::string& size);

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace qx::testing
