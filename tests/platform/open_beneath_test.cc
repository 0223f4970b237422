/*
 * Opens paths relative to a folder's descriptor and checks that nothing outside the folder can be
 * reached, by "..", by an absolute path or through links. The fixture builds a small tree with
 * files inside and outside the folder and links leading both ways. The tests run once for each way
 * of confinement, and the table marks the two cases where their answers differ. Refusals are
 * compared by errno, so a path refused for the wrong reason fails too.
 */
#include "platform/open_beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace qx::platform {
namespace {

namespace fs = std::filesystem;
using qx::testing::write_file;

// A read error ends the loop just as the end of the file does, so it shows up as missing text.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// root/web is the folder; root/secret.txt and root/web-private/secret.txt lie outside it, the
// second in a sibling whose name starts with the folder's.
class OpenBeneath : public ::testing::TestWithParam<Confinement> {
 protected:
  void SetUp() override {
    fs::create_directories(web() / "sub");
    fs::create_directories(root_ / "web-private");
    // The files hold different texts, so the content read tells which one was really opened.
    write_file(web() / "a.txt", "inside");
    write_file(web() / "sub/b.txt", "deeper");
    write_file(root_ / "secret.txt", "secret");
    write_file(root_ / "web-private/secret.txt", "private");
    fs::create_symlink("sub/b.txt", web() / "link-in");
    fs::create_symlink("sub", web() / "dir-link");
    fs::create_symlink("../secret.txt", web() / "link-up");
    fs::create_symlink("../web-private/secret.txt", web() / "link-sibling");
    fs::create_symlink(root_ / "secret.txt", web() / "link-abs");
    fs::create_symlink(web() / "a.txt", web() / "link-abs-in");
    // Lets a path climb out without containing ".." itself, as in parent/secret.txt, so checking
    // the text of the path is not enough.
    fs::create_symlink("..", web() / "parent");
    // Points at itself, so resolving it can never end and must give ELOOP.
    fs::create_symlink("loop", web() / "loop");
  }
  fs::path web() const { return root_ / "web"; }

  testing::TempDir root_;
};

TEST_P(OpenBeneath, OpensWhatLiesBeneathAndRefusesEveryWayOut) {
  const bool kernel = GetParam() == Confinement::kKernel;
  struct Case {
    // A std::string because one case holds a zero byte: its length of 23 counts 5 for "a.txt", 1
    // for the zero and 17 for the rest. Cut at the zero, it would wrongly open a.txt.
    std::string relative;
    const char* content;  // nullptr: refused with `err`
    int err;
  } cases[] = {
      {"a.txt", "inside", 0},
      {"sub/b.txt", "deeper", 0},
      {"sub/../a.txt", "inside", 0},
      {"./sub//b.txt", "deeper", 0},
      {"link-in", "deeper", 0},
      {"dir-link/b.txt", "deeper", 0},
      {"../secret.txt", nullptr, EXDEV},
      {"sub/../../secret.txt", nullptr, EXDEV},
      {"../web-private/secret.txt", nullptr, EXDEV},
      {"../web/a.txt", kernel ? nullptr : "inside", EXDEV},  // the walk left the folder
      {(root_ / "secret.txt").string(), nullptr, EXDEV},
      {(web() / "a.txt").string(), nullptr, EXDEV},
      {"link-up", nullptr, EXDEV},
      {"link-sibling", nullptr, EXDEV},
      {"link-abs", nullptr, EXDEV},
      {"link-abs-in", kernel ? nullptr : "inside", EXDEV},  // absolute targets: the kernel refuses
      {"parent/secret.txt", nullptr, EXDEV},
      {"missing", nullptr, ENOENT},
      {"", nullptr, ENOENT},
      {std::string("a.txt\0/../../secret.txt", 23), nullptr, EINVAL},
      {"loop", nullptr, ELOOP},
      {"a.txt/x", nullptr, ENOTDIR},
  };
  auto dir = open_folder(web());
  ASSERT_TRUE(dir) << dir.error();
  for (const auto& c : cases) {
    auto fd = open_beneath(dir->get(), c.relative, O_RDONLY, GetParam());
    if (c.content) {
      ASSERT_TRUE(fd) << c.relative << ": errno " << fd.error();
      EXPECT_EQ(read_all(fd->get()), c.content) << c.relative;
    } else {
      // The streamed text is evaluated only when the assertion fails, which is when there is a
      // descriptor to read.
      ASSERT_FALSE(fd) << c.relative << " opened " << read_all(fd->get());
      EXPECT_EQ(fd.error(), c.err) << c.relative;
    }
  }
}

TEST_P(OpenBeneath, TheFolderItselfMayBeTheRootOrALink) {
  // Links are refused for leading out of the folder, not for the way the folder itself was
  // reached.
  fs::create_symlink(web(), root_ / "web-link");
  auto dir = open_folder(root_ / "web-link");
  ASSERT_TRUE(dir);
  auto fd = open_beneath(dir->get(), "a.txt", O_RDONLY, GetParam());
  ASSERT_TRUE(fd);
  EXPECT_EQ(read_all(fd->get()), "inside");
  EXPECT_EQ(open_beneath(dir->get(), "../secret.txt", O_RDONLY, GetParam()).error(), EXDEV);

  auto top = open_folder("/");
  ASSERT_TRUE(top);
  // The path is made canonical first, so that no absolute link on the way to the temporary folder
  // is met, which the kernel form would refuse. relative_path() then drops the leading slash. The
  // root is a special case for comparing prefixes, as its name already ends in a slash.
  auto inside = open_beneath(top->get(), fs::canonical(web() / "a.txt").relative_path().string(),
                             O_RDONLY, GetParam());
  ASSERT_TRUE(inside);
  EXPECT_EQ(read_all(inside->get()), "inside");
}

INSTANTIATE_TEST_SUITE_P(BothConfinements, OpenBeneath,
                         ::testing::Values(Confinement::kKernel, Confinement::kCanonicalPrefix),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // parameter is spelled out here.
                           return info.param == Confinement::kKernel ? "Kernel" : "CanonicalPrefix";
                         });

TEST(OpenFolder, RefusesWhatIsNoFolder) {
  testing::TempDir dir;
  write_file(dir / "file", "x");
  EXPECT_EQ(open_folder(dir / "file").error(), ENOTDIR);
  EXPECT_EQ(open_folder(dir / "missing").error(), ENOENT);
}

}  // namespace
}  // namespace qx::platform
