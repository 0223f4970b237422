/*
 * Checks what the notifier logs and where: the line format directly, setup_logging in a child
 * process, and the whole program through NotifyHome::run. Each run gets a home of its own, so its
 * log file holds that run's records alone and can be compared with what went to stderr. The
 * program tests also tie the exit status to the messages: 0 for a normal end, 1 for a bad
 * configuration and 2 for bad arguments.
 */
#include "notify/logging.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <regex>
#include <string>

#include "notify/config.h"
#include "tests/notify/program.h"
#include "tests/support/stub_server.h"

namespace qx::notify {
namespace {

using testing::NotifyHome;

TEST(Logging, LineFormat) {
  std::string out;
  auto t = std::chrono::system_clock::now();
  // The line is appended to `out`, so both calls build one text that the expression must match as
  // a whole.
  format_log_line({log::Level::kWarn, "qx_notify::telemetry", "a b"}, t, out);
  format_log_line({log::Level::kInfo, "qx_notify", "\rFatal error: x"}, t, out);
  std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d WARN qx_notify::telemetry\] a b\n)"
                  R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO qx_notify\] \rFatal error: x\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(Logging, VerboseShowsDebugRecordsOnStderrAndInTheFile) {
  for (bool verbose : {false, true}) {
    NotifyHome home;
    // The block runs in a child process, so the changed environment and the logging setup do not
    // reach the other tests. ::_exit flushes no stdio buffers, so the records must be written out
    // by then. Without verbose, the pattern wants the info record directly after the first line,
    // which leaves no room for a debug record.
    EXPECT_EXIT(
        {
          ::setenv("XDG_DATA_HOME", home.data().c_str(), 1);
          auto file = setup_logging(verbose);
          if (!file) ::_exit(3);
          log::debug("qx_notify", "a debug record");
          log::info("qx_notify", "an info record");
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0),
        verbose ? "DEBUG qx_notify\\] a debug record\n.*INFO qx_notify\\] an info record"
                : "INFO qx_notify::logging\\] Logging initialized \\(log file: .*qx-notify.log\\)"
                  "\n\\[[^\n]* INFO qx_notify\\] an info record\n$");
    // Read by the parent after the child has ended; the file follows the same verbose setting as
    // stderr.
    std::string file = qx::testing::read_file(home.log_dir() / "qx-notify.log");
    EXPECT_EQ(file.find("a debug record") != std::string::npos, verbose) << file;
    EXPECT_NE(file.find("] an info record\n"), std::string::npos) << file;
  }
}

TEST(Program, StartsLogsAndWritesTheDefaultConfiguration) {
  NotifyHome home;
  // A server without a "qx-notify" setting: the default configuration leaves notifications off.
  const nlohmann::json config = {
      {"routes",
       {{{"path", "/api/0/info"},
         {"answers",
          {{{"json",
             {{"hostname", "h"}, {"version", "v"}, {"testing", false}, {"device_id", "d"}}}}}}},
        {{"path", "/api/0/settings/qx-notify"}, {"answers", {{{"json", nullptr}}}}}}}};
  qx::testing::StubServer stub(config);
  ASSERT_TRUE(stub.started());
  auto run = home.run({"--verbose", "--port", std::to_string(stub.port())});
  EXPECT_EQ(run.status, 0) << run.err;
  std::string file = qx::testing::read_file(home.log_dir() / "qx-notify.log");
  // Every record goes to both places, byte for byte.
  EXPECT_EQ(file, run.err);
  // A timestamp such as "2024-01-01 00:00:00" has 19 characters. [\s\S]* lets further records,
  // line ends included, stand before the closing message.
  std::regex expected(
      "\\[[0-9 :-]{19} INFO qx_notify::logging\\] Logging initialized \\(log file: " +
      (home.log_dir() / "qx-notify.log").string() +
      "\\)\n"
      "\\[[0-9 :-]{19} INFO qx_notify\\] Starting...\n"
      "\\[[0-9 :-]{19} INFO qx_notify::config\\] Config file not found at .*\n"
      "\\[[0-9 :-]{19} INFO qx_notify::config\\] Default configuration saved to .*\n"
      "[\\s\\S]*Notifications disabled; set enabled = true in qx-notify settings to opt in\n");
  EXPECT_TRUE(std::regex_match(run.err, expected)) << run.err;
  EXPECT_EQ(qx::testing::read_file(home.config_file()), std::string(default_config_text()));
}

TEST(Program, BadConfigurationIsAFatalErrorWithStatusOne) {
  NotifyHome home;
  auto path = home.root() / "bad.toml";
  // One port too high for 16 bits, whose largest value is 65535.
  std::ofstream(path) << "http_port = 70000\n";
  auto run = home.run({"-c", path.string()});
  EXPECT_EQ(run.status, 1);
  std::string message = "Failed to parse config file " + path.string() +
                        ": invalid value: integer `70000`, expected u16";
  // The message reaches stderr twice, as a log record with a carriage return before it and as the
  // plain last line; the file is checked for the record.
  EXPECT_NE(run.err.find(" ERROR qx_notify] \rFatal error: " + message + "\n"), std::string::npos)
      << run.err;
  EXPECT_TRUE(run.err.ends_with("\nError: " + message + "\n")) << run.err;
  EXPECT_NE(
      qx::testing::read_file(home.log_dir() / "qx-notify.log").find("Fatal error: " + message),
      std::string::npos);
}

TEST(Program, ParserAnswersBeforeLogging) {
  NotifyHome home;
  auto version = home.run({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qx-notify 0.2.0\n");
  // --port belongs before the command; after `start` it is a usage error.
  auto usage = home.run({"start", "--port", "1"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("--port"), std::string::npos) << usage.err;
  // Neither run got as far as creating the log folder.
  EXPECT_FALSE(std::filesystem::exists(home.log_dir()));
}

}  // namespace
}  // namespace qx::notify
