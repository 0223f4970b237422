// Reads of a file beneath a served folder: only a plain relative path reaches the file system,
// and only a regular file inside the folder is read.
#include "server/http/file_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace qx::server::http {
namespace {

namespace fs = std::filesystem;

TEST(ReadFileBeneath, ReadsOnlyRegularFilesNamedPlainlyInsideTheFolder) {
  testing::TempDir root;
  fs::create_directories(root / "web/sub");
  std::ofstream(root / "web/a.txt") << "inside";
  std::ofstream(root / "web/sub/b.txt") << "deeper";
  std::ofstream(root / "secret.txt") << "secret";
  fs::create_symlink("sub/b.txt", root / "web/link-in");
  fs::create_symlink("../secret.txt", root / "web/link-out");
  ASSERT_EQ(::mkfifo((root / "web/pipe").c_str(), 0600), 0);
  struct Case {
    std::string relative;
    std::optional<std::string> bytes;
  } cases[] = {
      {"a.txt", "inside"},
      {"sub/b.txt", "deeper"},
      {"link-in", "deeper"},
      {"link-out", std::nullopt},
      {"../secret.txt", std::nullopt},
      {(root / "secret.txt").string(), std::nullopt},
      {(root / "web/a.txt").string(), std::nullopt},  // absolute, even when inside
      {"sub/../a.txt", std::nullopt},                 // dot names are refused, not resolved
      {"./a.txt", std::nullopt},
      {"sub//b.txt", std::nullopt},
      {"sub/", std::nullopt},
      {"", std::nullopt},
      {std::string("a.txt\0.html", 11), std::nullopt},
      {"sub", std::nullopt},   // a folder
      {"pipe", std::nullopt},  // read without waiting for a writer
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_file_beneath(root / "web", c.relative), c.bytes) << c.relative;
  }
  EXPECT_EQ(read_file_beneath(root / "missing-folder", "a.txt"), std::nullopt);
}

}  // namespace
}  // namespace qx::server::http
