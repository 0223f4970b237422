// Folder trees for the migration tests: write a tree of files, and read one back as a map from
// relative path to content ("dir/" for a folder), so two layouts compare with one EXPECT_EQ.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/atomic_file.h"

namespace qx::module_dirs::testing {

using Tree = std::map<std::string, std::string>;

inline void write_tree(const std::filesystem::path& root, const Tree& tree) {
  for (const auto& [name, content] : tree) {
    auto path = root / name;
    if (!name.empty() && name.back() == '/') {
      std::filesystem::create_directories(path);
      continue;
    }
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(platform::write_file_atomic(path, content).has_value()) << path;
  }
}

inline bool fs_is_dir(const std::filesystem::file_status& status) {
  return std::filesystem::is_directory(status);
}

// The tree under `root`; empty when `root` does not exist.
inline Tree read_tree(const std::filesystem::path& root) {
  Tree tree;
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return tree;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    auto relative = std::filesystem::relative(it->path(), root).string();
    auto status = it->symlink_status();
    if (fs_is_dir(status)) {
      tree[relative + "/"] = "";
    } else if (!std::filesystem::is_regular_file(status)) {
      tree[relative] = "<not a regular file>";  // never opened: a FIFO would block
    } else {
      auto content = platform::read_file(it->path());
      tree[relative] = content ? *content : "<unreadable>";
    }
  }
  return tree;
}

// The number of entries of a folder whose names contain `part`.
inline size_t count_with(const std::filesystem::path& dir, std::string_view part) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().find(part) != std::string::npos) ++n;
  }
  return n;
}

// Bytes that differ from chunk to chunk, so a misplaced chunk is noticed.
inline std::string pattern_bytes(size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace qx::module_dirs::testing
