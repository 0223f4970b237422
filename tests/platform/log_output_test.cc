#include "platform/log_output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/output_health.h"
#include "tests/support/file_modes.h"
#include "tests/support/temp_dir.h"

namespace qx::log {
namespace {

std::string line(const Record& r, std::chrono::system_clock::time_point, bool colour) {
  return fmt::format("{} {}: {} colour={}\n", level_name(r.level), r.target, r.message, colour);
}

// Runs `body` in a child process whose `fd` is `target`, and returns its exit status. The
// child is ended by SIGALRM (status -1) when it has not finished within 20 s.
template <class Body>
int in_child(int fd, int target, Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    ::alarm(20);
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

// A pipe that a child writes into (ends[1]); drained() reads what it wrote, once it ended.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(ends), 0); }
  ~Pipe() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  std::string drained() {
    ::close(ends[1]);
    ends[1] = -1;
    return drain(ends[0]);
  }
  int ends[2] = {-1, -1};
};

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

// The file is refused past a size (RLIMIT_FSIZE, as a full disk would): the console copy goes
// on, the failure is reported once, the file is skipped and written again once it can be.
TEST(LogOutput, AFileThatFailsIsSkippedAndReportedUntilItWorksAgain) {
  testing::TempDir dir;
  auto file = dir / "out.log";
  Pipe out, err;
  int status = in_child(STDOUT_FILENO, out.ends[1], [&] {
    ::dup2(err.ends[1], STDERR_FILENO);
    auto outputs = Outputs::install({ConsoleStream::kStdout, file, line, {}});
    if (!outputs) std::_Exit(2);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit small{50, limit.rlim_max};  // two lines of 25 bytes
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) std::_Exit(3);
    for (const char* m : {"one", "two", "3rd", "4th", "5th"}) info("t", "{}", m);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
    std::this_thread::sleep_for(OutputHealth::kRetryEvery + std::chrono::milliseconds(200));
    info("t", "six");
  });
  EXPECT_EQ(status, 0);
  const std::string console = out.drained();
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 6) << console;
  const std::string reports = err.drained();
  EXPECT_EQ(*platform::read_file(file),
            "INFO t: one colour=false\nINFO t: two colour=false\nINFO t: six colour=false\n");
  EXPECT_EQ(reports.find("[log] cannot write the log file " + file.string() + " ("), 0u) << reports;
  EXPECT_NE(reports.find("); its records are skipped until it works again\n[log] the log file " +
                         file.string() + " works again; 3 records were not written to it\n"),
            std::string::npos)
      << reports;
  EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 2) << reports;
}

// A record whose writing throws, a sink that logs in turn and a fatal stop's record from inside
// a write on the same thread: none throws, none waits on a lock that its own thread holds.
TEST(LogOutput, ThrowingAndReenteringWritesNeitherThrowNorHang) {
  testing::TempDir dir;
  Pipe out, err;
  int status = in_child(STDOUT_FILENO, out.ends[1], [&] {
    ::dup2(err.ends[1], STDERR_FILENO);
    Outputs* self = nullptr;
    auto format = [&self](const Record& r, std::chrono::system_clock::time_point when,
                          bool colour) {
      if (r.target == "throws") throw std::runtime_error("format failed");
      if (r.target == "fatal") self->write({Level::kError, "panic", "inner"});
      return line(r, when, colour);
    };
    auto outputs = Outputs::install({ConsoleStream::kStdout, dir / "f.log", format, {}});
    if (!outputs) std::_Exit(2);
    self = outputs->get();
    int nested = add_sink([](const Record& r) {
      if (r.target == "nested") info("from-sink", "nested record");
    });
    info("nested", "n");
    info("fatal", "f");
    info("throws", "t");
    remove_sink(nested);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.drained(), "INFO nested: n colour=false\nINFO fatal: f colour=false\n");
  const std::string reports = err.drained();
  for (const char* shown :
       {"[INFO from-sink] nested record\n", "[ERROR][panic]: inner\n",
        "[log] cannot write the console (format failed)", "[log] cannot write the log file "}) {
    EXPECT_NE(reports.find(shown), std::string::npos) << shown << "\n" << reports;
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
