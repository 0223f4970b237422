#include "platform/log_output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/atomic_file.h"
#include "tests/support/file_modes.h"
#include "tests/support/temp_dir.h"

namespace qx::log {
namespace {

std::string line(const Record& r, std::chrono::system_clock::time_point, bool colour) {
  return fmt::format("{} {}: {} colour={}\n", level_name(r.level), r.target, r.message, colour);
}

// Runs `body` in a child process whose `fd` is `target`, and returns its exit status.
template <class Body>
int in_child(int fd, int target, Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    ::dup2(target, fd);
    body();
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

TEST(LogOutput, ConsoleAndFileGetEachPassingRecordOnce) {
  testing::TempDir dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto file = dir / "out.log";
  ASSERT_TRUE(platform::write_file_atomic(file, "earlier\n"));
  int status = in_child(STDERR_FILENO, pipe_fds[1], [&] {
    auto outputs = Outputs::install(
        {ConsoleStream::kStderr, file, line, [](const Record& r) { return r.target != "drop"; }});
    if (!outputs) std::_Exit(2);
    set_level(Level::kDebug);
    info("keep", "one {}", 1);
    info("drop", "filtered");
    debug("keep", "two");
    trace("keep", "below the level");
  });
  ::close(pipe_fds[1]);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(drain(pipe_fds[0]), "INFO keep: one 1 colour=false\nDEBUG keep: two colour=false\n");
  ::close(pipe_fds[0]);
  EXPECT_EQ(*platform::read_file(file),
            "earlier\nINFO keep: one 1 colour=false\nDEBUG keep: two colour=false\n");
}

TEST(LogOutput, ColourOnlyOnATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  testing::TempDir dir;
  int status = in_child(STDOUT_FILENO, slave, [&] {
    auto outputs = Outputs::install({ConsoleStream::kStdout, dir / "f.log", line, {}});
    if (!outputs) std::_Exit(2);
    warn("t", "hello");
  });
  ::close(slave);
  EXPECT_EQ(status, 0);
  char buf[256];
  ssize_t n = ::read(master, buf, sizeof buf);
  ::close(master);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), "WARN t: hello colour=true\r\n");
  EXPECT_EQ(*platform::read_file(dir / "f.log"), "WARN t: hello colour=false\n");
}

// The log may hold window titles: a new file is its owner's alone; one the user already has
// keeps its permissions.
TEST(LogOutput, ANewFileIsPrivateAndAnOldOneKeepsItsMode) {
  testing::ScopedUmask mask(022);
  testing::TempDir dir;
  ASSERT_TRUE(platform::write_file_atomic(dir / "old.log", "earlier\n"));
  ASSERT_EQ(::chmod((dir / "old.log").c_str(), 0644), 0);
  for (const auto& [name, mode] :
       std::vector<std::pair<const char*, mode_t>>{{"new.log", 0600}, {"old.log", 0644}}) {
    int status = in_child(STDERR_FILENO, STDERR_FILENO, [&] {
      auto outputs = Outputs::install({ConsoleStream::kStderr, dir / name, line, {}});
      if (!outputs) std::_Exit(2);
      info("t", "a title");
    });
    EXPECT_EQ(status, 0) << name;
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
    EXPECT_NE(platform::read_file(dir / name).value_or("").find("a title"), std::string::npos);
  }
}

TEST(LogOutput, UnopenableFileInstallsNothing) {
  testing::TempDir dir;
  auto outputs = Outputs::install({ConsoleStream::kStderr, dir.path(), line, {}});  // a folder
  ASSERT_FALSE(outputs);
  EXPECT_FALSE(outputs.error().empty());
}

}  // namespace
}  // namespace qx::log
