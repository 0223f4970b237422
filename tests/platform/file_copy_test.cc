/*
 * Copies real files in a temporary folder and checks the bytes, the permissions and the refusals.
 * A copy has to make its destination itself: an existing one stays as it was, and a refused source
 * must leave no destination behind. Sources that are not regular files are made for real, since
 * the refusal depends on the kind of file found on disk.
 */
#include "platform/file_copy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace qx::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileCopy, CopiesBytesAndTheOwnersPermissions) {
  testing::TempDir dir;
  std::string content;
  // The pattern repeats every 251 bytes, a prime, so it never lines up with a power-of-two buffer:
  // a block lost, doubled or swapped changes the content.
  for (int i = 0; i < 300'000; ++i) content += static_cast<char>(i * 7 % 251);
  ASSERT_TRUE(write_file_atomic(dir / "src", content, 0640));
  ASSERT_TRUE(write_file_atomic(dir / "empty", ""));
  ASSERT_TRUE(copy_file_new(dir / "src", dir / "dst"));
  ASSERT_TRUE(copy_file_new(dir / "empty", dir / "empty-copy"));
  EXPECT_EQ(read_file(dir / "dst").value(), content);
  EXPECT_EQ(read_file(dir / "empty-copy").value(), "");
  // Group and others lose what the source gave them; the owner keeps the source's bits.
  for (const auto& [source, copy] :
       std::vector<std::pair<mode_t, mode_t>>{{0640, 0600}, {0755, 0700}, {0444, 0400}}) {
    const auto from = dir / fmt::format("from-{:o}", source);
    const auto to = dir / fmt::format("to-{:o}", source);
    ASSERT_TRUE(write_file_atomic(from, "x", static_cast<int>(source)));
    // Sets the exact bits again, because the process's mask can take some away when a file is
    // created.
    ASSERT_EQ(::chmod(from.c_str(), source), 0);
    ASSERT_TRUE(copy_file_new(from, to));
    struct stat st {};
    ASSERT_EQ(::stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, copy) << std::oct << source;
  }
}

TEST(FileCopy, NeverReplacesTheDestination) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "src", "new"));
  ASSERT_TRUE(write_file_atomic(dir / "dst", "old"));
  EXPECT_FALSE(copy_file_new(dir / "src", dir / "dst"));
  EXPECT_EQ(read_file(dir / "dst").value(), "old");
}

TEST(FileCopy, RefusesWhatIsNotARegularFileWithoutReadingIt) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "real", "x"));
  fs::create_symlink(dir / "real", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // opening it to read would block
  fs::create_directory(dir / "folder");
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (dir / "sock").string();
  // Strictly less, so that a zero byte from the cleared address still ends the path: the copy
  // below adds none.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (const char* name : {"link", "fifo", "folder", "sock", "missing"}) {
    // The link points at a readable regular file, so its refusal shows that links are not
    // followed.
    EXPECT_FALSE(copy_file_new(dir / name, dir / (std::string(name) + "-copy"))) << name;
    EXPECT_FALSE(fs::exists(dir / (std::string(name) + "-copy"))) << name;
  }
}

}  // namespace
}  // namespace qx::platform
