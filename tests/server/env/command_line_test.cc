/*
 * Feeds argument lists to parse_command_line and checks which alternative of the returned variant
 * comes back. Accepted lists must give an Opts equal to the expected one in all fields, while a
 * ParseExit carries a status and the text for out or err. Usage errors end with status 2 and text
 * on err alone; help and version end with 0 and text on out.
 */
#include "server/env/command_line.h"

#include <gtest/gtest.h>

namespace qx::server::env {
namespace {

using Args = std::vector<std::string>;

// Works on its own copy, so the case tables stay without a program name and args[0] in a failure
// message is the first real argument.
Args with_program(Args rest) {
  rest.insert(rest.begin(), "qx-server");
  return rest;
}

TEST(CommandLine, OptionsFillOpts) {
  struct Case {
    Args args;
    Opts expected;
  };
  Opts all;
  all.profile = "research";
  // Set next to profile "research": the parser records both options and lets neither override the
  // other.
  all.testing = true;
  all.verbose = true;
  all.host = "::1";
  // The port stays text at this stage, so "+5600" and even "not-a-number" come through unchanged.
  all.port = "+5600";
  all.dbpath = "/db/x.db";
  // The byte \xff is not valid UTF-8 but must survive in a path, whereas --profile and --device-id
  // refuse such bytes.
  all.config = "/etc/\xff.toml";
  all.webpath = "/web";
  all.custom_static = "a=/x,b=/y=z";
  all.device_id = "dev";
  all.no_legacy_import = true;
  all.import_legacy = true;
  all.legacy_dbpath = "/old.db";
  Opts short_config;
  short_config.config = "/c.toml";
  Opts odd_port;
  odd_port.port = "not-a-number";
  // An empty value is a value: `--profile ""` and `--profile=` both parse instead of counting as a
  // missing argument.
  Opts empty_profile;
  empty_profile.profile = "";
  const Case cases[] = {
      {{}, Opts{}},
      {{"--profile",
        "research",
        "--testing",
        "--verbose",
        "--host",
        "::1",
        "--port",
        "+5600",
        "--dbpath",
        "/db/x.db",
        "--config",
        "/etc/\xff.toml",
        "--webpath",
        "/web",
        "--custom-static",
        "a=/x,b=/y=z",
        "--device-id",
        "dev",
        "--no-legacy-import",
        "--import-legacy",
        "--legacy-dbpath",
        "/old.db"},
       all},
      {{"-c", "/c.toml"}, short_config},
      {{"--config=/c.toml"}, short_config},
      {{"--port", "not-a-number"}, odd_port},
      {{"--profile", ""}, empty_profile},
      {{"--profile="}, empty_profile},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_line(with_program(c.args));
    // The streamed std::get runs only when the assertion fails, so it does not throw for a list
    // that parsed.
    ASSERT_TRUE(std::holds_alternative<Opts>(parsed))
        << (c.args.empty() ? "" : c.args[0]) << ": " << std::get<program::ParseExit>(parsed).err;
    EXPECT_EQ(std::get<Opts>(parsed), c.expected) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
  // A repeated option is an error even for a plain flag, and -c and --config count as the same
  // option.
  const Args cases[] = {
      {"--unknown"},
      {"positional"},
      {"--port"},
      {"--host", "a", "--host", "b"},
      {"--verbose", "--verbose"},
      {"-c", "a", "--config", "b"},
      {"--profile", "caf\xe9"},
      {"--device-id", "\xff"},
      {"-x"},
  };
  for (const auto& args : cases) {
    auto parsed = parse_command_line(with_program(args));
    ASSERT_TRUE(std::holds_alternative<program::ParseExit>(parsed)) << args[0];
    const auto& exit = std::get<program::ParseExit>(parsed);
    EXPECT_EQ(exit.status, 2) << args[0];
    EXPECT_FALSE(exit.err.empty()) << args[0];
    EXPECT_TRUE(exit.out.empty()) << args[0];
  }
}

TEST(CommandLine, HelpAndVersion) {
  for (const char* v : {"--version", "-V"}) {
    auto parsed = parse_command_line(with_program({v}));
    ASSERT_TRUE(std::holds_alternative<program::ParseExit>(parsed));
    EXPECT_EQ(std::get<program::ParseExit>(parsed).status, 0);
    EXPECT_EQ(std::get<program::ParseExit>(parsed).out, "qx-server 0.14.2\n");
  }
  auto parsed = parse_command_line(with_program({"--help"}));
  ASSERT_TRUE(std::holds_alternative<program::ParseExit>(parsed));
  const auto& help = std::get<program::ParseExit>(parsed);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.empty());
  for (const char* text :
       {"Quorvix server", "--profile <PROFILE>", "-c,--config <CONFIG>",
        "--legacy-dbpath <LEGACY_DBPATH>", "--custom-static <CUSTOM_STATIC>",
        "Run in testing mode (alias for --profile testing)",
        "Re-running is safe: already-imported events are skipped instead of duplicated",
        "-h,--help", "-V,--version"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
  }
  EXPECT_EQ(std::get<program::ParseExit>(parse_command_line(with_program({"-h"}))).out, help.out);
}

}  // namespace
}  // namespace qx::server::env
