/*
 * Feeds argument lists to parse_command_line and checks which of its two results comes back. A Cli
 * holds the options and the command to run; a CliExit holds a status and text for standard output
 * or standard error, used for help, version and usage errors. The parser itself prints nothing in
 * these tests, so the text can be compared directly.
 */
#include "notify/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx::notify {
namespace {

using Kind = NotifyCommand::Kind;

TEST(Cli, ArgumentListsGiveTheParsedForm) {
  struct Case {
    std::vector<std::string> args;
    Cli expected;
  };
  // Starts from a default Cli and changes the named fields, so a case also checks that the other
  // fields keep their defaults.
  auto cli = [](auto change) {
    Cli c;
    change(c);
    return c;
  };
  // The ports 0 and 65535 are both ends of the accepted range. With no arguments there is no
  // command, which differs from an explicit start.
  const Case cases[] = {
      {{}, Cli{}},
      {{"start"}, cli([](Cli& c) { c.command = NotifyCommand{Kind::kStart}; })},
      {{"-v", "-c", "/tmp/x.toml", "--port", "0", "-o", "checkin"}, cli([](Cli& c) {
         c.verbose = true;
         c.config = "/tmp/x.toml";
         c.port = 0;
         c.output_only = true;
         c.command = NotifyCommand{Kind::kCheckin, false};
       })},
      {{"--verbose", "--config=a b.toml", "--port=65535", "--output-only"}, cli([](Cli& c) {
         c.verbose = true;
         c.config = "a b.toml";
         c.port = 65535;
         c.output_only = true;
       })},
      // The program's --testing and the subcommand's own are separate fields.
      {{"--testing", "checkin"}, cli([](Cli& c) {
         c.testing = true;
         c.command = NotifyCommand{Kind::kCheckin, false};
       })},
      {{"checkin", "--testing"}, cli([](Cli& c) {
         c.command = NotifyCommand{Kind::kCheckin, true};
       })},
      {{"--testing", "checkin-detailed", "--testing"}, cli([](Cli& c) {
         c.testing = true;
         c.command = NotifyCommand{Kind::kCheckinDetailed, true};
       })},
  };
  for (const Case& c : cases) {
    auto parsed = parse_command_line(c.args);
    // Has to stop the test here: std::get on the wrong alternative throws.
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed))
        << ::testing::PrintToString(c.args) << ": " << std::get<CliExit>(parsed).err;
    EXPECT_TRUE(std::get<Cli>(parsed) == c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(Cli, HelpVersionAndUsageErrorsAreAnsweredByTheParser) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;  // a piece of standard output (status 0) or standard error (2)
  };
  // 65536 is one above the largest port. Options of the program are refused after a subcommand,
  // and a repeated flag is an error and not ignored. Help for an unknown command is a usage error
  // with status 2, while other help ends with 0.
  const Case cases[] = {
      {{"-V"}, 0, "qx-notify 0.2.0"},
      {{"--version"}, 0, "qx-notify 0.2.0"},
      {{"-h"}, 0, "Quorvix notification service"},
      {{"--help"}, 0, "tools(qx-tauri))."},
      {{"help"}, 0, "checkin-detailed"},
      {{"help", "checkin"}, 0, "Testing mode"},
      {{"checkin", "--help"}, 0, "Testing mode"},
      {{"--port", "65536"}, 2, "port"},
      {{"--port", "-1"}, 2, "port"},
      {{"--port", "x"}, 2, "port"},
      {{"--port"}, 2, "port"},
      {{"checkin", "--port", "5600"}, 2, "--port"},
      {{"checkin", "--verbose"}, 2, "--verbose"},
      {{"start", "--testing"}, 2, "--testing"},
      {{"start", "-o"}, 2, "-o"},
      {{"-v", "-v"}, 2, "verbose"},
      {{"--frobnicate"}, 2, "--frobnicate"},
      {{"stop"}, 2, "stop"},
      {{"start", "checkin"}, 2, "checkin"},
      {{"help", "nothing"}, 2, "nothing"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_command_line(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << ::testing::PrintToString(c.args);
    const auto& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.status, c.status) << ::testing::PrintToString(c.args);
    const std::string& text = c.status == 0 ? exit.out : exit.err;
    EXPECT_NE(text.find(c.out_has), std::string::npos)
        << ::testing::PrintToString(c.args) << "\nout: " << exit.out << "\nerr: " << exit.err;
  }
  // -h shows the short description only.
  EXPECT_EQ(std::get<CliExit>(parse_command_line({"-h"})).out.find("Provides"), std::string::npos);
}

}  // namespace
}  // namespace qx::notify
