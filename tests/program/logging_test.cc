/*
 * These tests cover the choice of level, the text of a record line, the log file's name, and the
 * whole path from a log call through the filter to a file on disk. The pure functions are tested
 * with a fixed time and zone, while the Logging fixture installs a real logger in a temporary
 * folder. Only one logger can be installed at a time, so a test that sets up twice must shut the
 * first one down. Stops that end the process run inside EXPECT_EXIT, in a child process whose
 * status and standard error are checked.
 */
#include "program/logging.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "program/fatal.h"
#include "tests/program/env_fixture.h"

namespace qx::program {
namespace {

namespace fs = std::filesystem;
using log::Level;
using qx::testing::ScopedEnv;

// 2025-03-01 14:05:09 UTC.
std::chrono::system_clock::time_point march_first() {
  using namespace std::chrono;
  return sys_days{year{2025} / 3 / 1} + hours{14} + minutes{5} + seconds{9};
}

// Sets TZ for the life of the object.
class ScopedZone {
 public:
  // env_ is initialised before the body runs, so tzset reads the new zone.
  explicit ScopedZone(const char* zone) : env_("TZ", zone) { tzset(); }
  ~ScopedZone() { tzset(); }

 private:
  ScopedEnv env_;
};

TEST(LogLevel, EnvironmentWinsInBothDirections) {
  struct Case {
    const char* log_level;
    const char* profile;
    bool verbose;
    Level expected;
  };
  // A known level name in any letter case beats both the profile and the flag: "WARN" with verbose
  // set gives kWarn, and "trace" without it gives kTrace. An unknown word such as "verbose" counts
  // as unset, so the result is kDebug for the testing profile or the flag, and kInfo otherwise.
  const Case cases[] = {
      {nullptr, "default", false, Level::kInfo},    {nullptr, "default", true, Level::kDebug},
      {nullptr, "testing", false, Level::kDebug},   {"WARN", "default", true, Level::kWarn},
      {"Error", "testing", true, Level::kError},    {"trace", "default", false, Level::kTrace},
      {"verbose", "default", false, Level::kInfo},  {"verbose", "default", true, Level::kDebug},
      {"verbose", "testing", false, Level::kDebug}, {"", "default", false, Level::kInfo},
      {"\xff", "default", true, Level::kDebug},
  };
  for (const auto& c : cases) {
    ScopedEnv env("LOG_LEVEL", c.log_level);
    EXPECT_EQ(choose_level(c.profile, c.verbose), c.expected)
        << (c.log_level ? c.log_level : "unset") << " " << c.profile << " " << c.verbose;
  }
}

TEST(LogLine, RecordFormatPlainAndColoured) {
  ScopedZone zone("UTC");
  log::Record record{Level::kInfo, "qx_server", "hello"};
  EXPECT_EQ(format_record_line(record, march_first(), false),
            "[2025-03-01 14:05:09][INFO][qx_server]: hello\n");
  EXPECT_EQ(format_record_line(record, march_first(), true),
            "[2025-03-01 14:05:09][\x1b[32mINFO\x1b[0m][qx_server]: hello\n");
  const std::pair<Level, const char*> colours[] = {{Level::kError, "31m"},
                                                   {Level::kWarn, "33m"},
                                                   {Level::kDebug, "37m"},
                                                   {Level::kTrace, "37m"}};
  // The colour code is joined directly to the level name, as in "31mERROR", so the search also
  // shows that the colour covers the name alone and not the brackets.
  for (auto [level, code] : colours) {
    std::string line = format_record_line({level, "t", "m"}, march_first(), true);
    EXPECT_NE(
        line.find(std::string("\x1b[") + code + std::string(log::level_name(level)) + "\x1b[0m"),
        std::string::npos)
        << line;
  }
}

TEST(LogFileName, PatternWithLocalOffset) {
  // Paris is one hour ahead of UTC in early March, so 14:05:09 UTC becomes 15-05-09 with the
  // offset +0100.
  ScopedZone zone("Europe/Paris");
  EXPECT_EQ(log_file_name("qx-server-core", false, march_first()),
            "qx-server-core_2025-03-01T15-05-09+0100.log");
  EXPECT_EQ(log_file_name("qx-server-core", true, march_first()),
            "qx-server-core-testing_2025-03-01T15-05-09+0100.log");
}

TEST(FrameworkTarget, RootAndBelow) {
  EXPECT_TRUE(is_framework_target("qx_http"));
  EXPECT_TRUE(is_framework_target("qx_http::cors"));
  // A shared prefix is not enough: after "qx_http" the target must end or go on with "::".
  EXPECT_FALSE(is_framework_target("qx_httpx"));
  EXPECT_FALSE(is_framework_target("qx_server::endpoints"));
}

class Logging : public EnvTest {
 protected:
  // Runs before the EnvTest destructor, so the logger is gone before its folder is removed, and
  // the next test can install its own.
  ~Logging() override { detail::shutdown_logging_for_tests(); }

  fs::path log_dir() const { return local() / "quorvix" / "Logs" / "qx-server-core"; }
  // A file that cannot be opened gives an empty list, not a failure.
  std::vector<std::string> file_lines(const fs::path& file) const {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(Logging, FileCopyHoldsThePassingRecords) {
  auto file = setup_logging("qx-server-core", "default", false);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent_path(), log_dir());
  EXPECT_TRUE(file->filename().string().starts_with("qx-server-core_"));
  // At level info, the program's own info record passes and its debug record does not. Framework
  // targets need at least a warning here, so two of these four records reach the file.
  log::info("qx_server", "started {}", 1);
  log::debug("qx_server", "hidden");
  log::info("qx_http", "framework chatter");
  log::warn("qx_http::cors", "framework warning");
  // The logger is still installed at this point, so records must reach the file without waiting
  // for a shutdown.
  auto lines = file_lines(*file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("][INFO][qx_server]: started 1")) << lines[0];
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
  EXPECT_TRUE(lines[1].ends_with("][WARN][qx_http::cors]: framework warning")) << lines[1];

  auto again = setup_logging("qx-server-core", "default", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "a logger is already installed");
}

TEST_F(Logging, AtErrorFrameworkWarningsStillPassAndAtDebugEverything) {
  {
    // LOG_LEVEL beats the verbose flag passed below, which alone would give debug. The program's
    // own warning is then dropped, while the framework's warning still passes.
    ScopedEnv level("LOG_LEVEL", "error");
    auto file = setup_logging("qx-server-core", "default", true);
    ASSERT_TRUE(file);
    log::warn("qx_server", "dropped");
    log::warn("qx_http", "kept");
    log::error("qx_server", "kept too");
    EXPECT_EQ(file_lines(*file).size(), 2u);
    // Without this the second set-up would be refused. The end of the block also takes LOG_LEVEL
    // away again, so that set-up gets debug from its verbose flag.
    detail::shutdown_logging_for_tests();
  }
  auto file = setup_logging("qx-sync", "default", true);  // another program: a file of its own
  ASSERT_TRUE(file);
  log::debug("qx_http", "framework debug");
  log::trace("qx_server", "dropped");
  EXPECT_EQ(file_lines(*file).size(), 1u);
}

TEST_F(Logging, LegacyTestingNameAndUnopenableFile) {
  // This file in the shared root makes the testing profile use the legacy names, which is why the
  // log file's name gets "-testing" below.
  put(local() / "quorvix" / "qx-server-core" / "sqlite-testing.db");
  set_profile("testing");
  {
    auto file = setup_logging("qx-server-core", "testing", false);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->filename().string().starts_with("qx-server-core-testing_"));
    detail::shutdown_logging_for_tests();
  }
  // Folders where this second's log files would go: the file cannot be opened and nothing is
  // installed, so a later set-up succeeds.
  auto now = std::chrono::system_clock::now();
  // The name holds the second of the set-up, which may fall after now was read, so the two
  // following seconds are blocked as well.
  for (auto when : {now, now + std::chrono::seconds(1), now + std::chrono::seconds(2)}) {
    fs::create_directories(log_dir() / log_file_name("qx-server-core", false, when));
  }
  auto file = setup_logging("qx-server-core", "default", false);
  ASSERT_FALSE(file);
  put(local() / "quorvix" / "Logs" / "qx-notify", "a file where the log folder should be");
  auto folder = setup_logging("qx-notify", "default", false);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message.starts_with("Unable to create folder for logs: "));
  // Succeeds only if neither failed set-up above left a logger installed.
  EXPECT_TRUE(setup_logging("qx-sync", "default", false));
}

TEST_F(Logging, FatalStopBecomesAPanicRecordInTheFile) {
  // The logger is installed in the child only, and the parent reads the file it left behind.
  // Status 3 keeps a failed set-up apart from the expected fatal status.
  EXPECT_EXIT(
      {
        if (!setup_logging("qx-server-core", "default", false)) std::_Exit(3);
        fatal_stop("Failed to get db path");
      },
      ::testing::ExitedWithCode(kFatalExitStatus), "");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(log_dir())) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  auto lines = file_lines(files[0]);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("][ERROR][panic]: thread 'main' panicked at 'Failed to get db path': "),
            std::string::npos)
      << lines[0];
}

// With its log file on a full disk (the file's name leads to /dev/full) the server's logging
// neither throws nor hangs: records of other threads go on, and an exception that escapes a
// thread still ends the process with the fatal status. 20 s without an end: SIGALRM.
TEST_F(Logging, AFileThatCannotBeWrittenNeitherEndsNorStopsTheProcess) {
  auto now = std::chrono::system_clock::now();
  fs::create_directories(log_dir());
  // Three links, again because the set-up may run in a later second than now.
  for (auto when : {now, now + std::chrono::seconds(1), now + std::chrono::seconds(2)}) {
    fs::create_symlink("/dev/full", log_dir() / log_file_name("qx-server-core", false, when));
  }
  // Opening the link works, so the set-up succeeds and only the writes fail. The status 0 shows
  // that the main thread got past both its own record and the worker's.
  EXPECT_EXIT(
      {
        ::alarm(20);
        if (!setup_logging("qx-server-core", "default", false)) std::_Exit(3);
        std::thread([] {
          log::error("qx_datastore::worker", "Failed to commit datastore transaction");
        }).join();
        log::info("qx_server", "still running");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "cannot write the log file");
  // An exception that leaves a thread's function calls std::terminate, which by default aborts
  // with a signal. The fatal exit status shows that the stop went through the program's own path,
  // even though its record could not be written.
  EXPECT_EXIT(
      {
        ::alarm(20);
        if (!setup_logging("qx-server-core", "default", false)) std::_Exit(3);
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      ::testing::ExitedWithCode(kFatalExitStatus), "cannot write the log file");
}

// A stop whose hook fails (throws, or stops in turn) still ends the process with its status.
TEST(FatalStop, AHookThatFailsStillEndsTheProcess) {
  struct Case {
    FatalHook hook;
    const char* shown;
  } cases[] = {
      {[](std::string_view) { throw std::runtime_error("hook failed"); },
       "thread 'main' panicked at 'first stop'"},
      {[](std::string_view) { fatal_stop("inside the hook"); }, "inside the hook"},
  };
  // The hook is set inside the child, so this process keeps its own. After a hook that throws, the
  // first message must appear on standard error; after one that stops in turn, the inner message
  // must. The alarm ends a child in which the two stops would call each other for ever.
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          ::alarm(20);
          set_fatal_hook(c.hook);
          fatal_stop("first stop");
        },
        ::testing::ExitedWithCode(kFatalExitStatus), c.shown);
  }
}

TEST(FatalStop, BeforeLoggingGoesToStandardError) {
  EXPECT_EXIT(fatal_stop("Invalid profile name: profile name must be lowercase"),
              ::testing::ExitedWithCode(kFatalExitStatus),
              "thread 'main' panicked at 'Invalid profile name: profile name must be lowercase'");
}

}  // namespace
}  // namespace qx::program
