/*
 * Checks the command line's parser and the small text helpers it is used with, without starting a
 * program or server. parse() puts a program name in front of the arguments, and opts_of() builds
 * on it for lines that should be accepted, turning a refusal into a test failure. The parser
 * returns either options or an exit with its status and text, so both outcomes can be inspected as
 * values. The remaining tests feed the helpers for lists, dates, profiles and hosts directly.
 */
#include "sync/cli.h"

#include <gtest/gtest.h>

namespace qx::sync {
namespace {

std::variant<Opts, ParseExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "qx-sync");
  return parse_command_line(args);
}

Opts opts_of(std::vector<std::string> args) {
  auto r = parse(std::move(args));
  EXPECT_TRUE(std::holds_alternative<Opts>(r));
  if (auto* e = std::get_if<ParseExit>(&r)) ADD_FAILURE() << e->err;
  // Falling back to default options lets the test go on to its other checks after the failure is
  // recorded.
  return std::holds_alternative<Opts>(r) ? std::get<Opts>(r) : Opts{};
}

TEST(CliTest, OptionsAndSubcommands) {
  EXPECT_EQ(opts_of({}), Opts{});
  // --host appears twice on purpose: before the subcommand it is the server's address, after it
  // the list of hosts to sync, and neither may overwrite the other.
  Opts o = opts_of({"--host",    "::1",          "--port",     "5700",       "-c",    "/x.toml",
                    "--profile", "research",     "--testing",  "--sync-dir", "/s",    "--verbose",
                    "sync",      "--host",       "a, b,,",     "--mode",     "pull",  "--buckets",
                    ",",         "--start-date", "2024-02-29", "--sync-db",  "rel.db"});
  EXPECT_EQ(o.host, "::1");
  EXPECT_EQ(o.port, 5700);
  EXPECT_EQ(o.config, "/x.toml");
  EXPECT_EQ(o.profile, "research");
  EXPECT_TRUE(o.testing);
  EXPECT_EQ(o.sync_dir, "/s");
  EXPECT_TRUE(o.verbose);
  const auto& s = std::get<SyncCommand>(*o.command);
  EXPECT_EQ(s.host, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.pass.mode, engine::SyncMode::kPull);
  EXPECT_EQ(s.pass.buckets, std::vector<std::string>{});  // given, though empty
  EXPECT_EQ(s.pass.start_date, parse_start_date("2024-02-29"));
  EXPECT_EQ(s.pass.sync_db, "rel.db");

  // std::get throws when another command was parsed, so these lines check the kind of command as
  // well as its values.
  EXPECT_EQ(std::get<DaemonCommand>(*opts_of({"daemon", "--mode", "both"}).command).pass.mode,
            engine::SyncMode::kBoth);
  EXPECT_EQ(std::get<StatusCommand>(*opts_of({"status", "--clean-legacy", "--dry-run"}).command),
            (StatusCommand{true, true}));
  auto d = std::get<DedupeCommand>(*opts_of({"dedupe", "--bucket", " x ,y"}).command);
  EXPECT_EQ(d.bucket, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(d.dry_run);
  EXPECT_TRUE(std::holds_alternative<ListCommand>(*opts_of({"list"}).command));
}

TEST(CliTest, ExitsOfTheParser) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_part;  // in standard output (status 0) or standard error
  };
  // Requests for help or the version end with 0 and write to standard output; usage errors end
  // with 2 and write to standard error. 70000 is a number but beyond the largest port, 65535;
  // "Push" shows that modes are case-sensitive; --dry-run exists, but not for `list`.
  const Case cases[] = {
      {{"--version"}, 0, "qx-sync 0.1"},
      {{"-V"}, 0, "qx-sync 0.1"},
      {{"--help"}, 0, "--sync-dir"},
      {{"sync", "--help"}, 0, "Syncs data between local qx-server"},
      {{"--port", "70000"}, 2, "--port"},
      {{"--port", "x"}, 2, "--port"},
      {{"--nope"}, 2, "--nope"},
      {{"sync", "--mode", "Push"}, 2, "push, pull, both"},
      {{"daemon", "--start-date", "2024-13-01"}, 2, "--start-date"},
      {{"daemon", "--start-date", "yesterday"}, 2, "--start-date"},
      {{"list", "--dry-run"}, 2, "--dry-run"},
      {{"bogus"}, 2, "bogus"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r)) << c.args[0];
    const auto& e = std::get<ParseExit>(r);
    EXPECT_EQ(e.status, c.status) << c.args[0];
    EXPECT_NE((c.status == 0 ? e.out : e.err).find(c.out_part), std::string::npos)
        << c.args[0] << ": " << e.out << e.err;
  }
}

TEST(CliTest, CommaLists) {
  EXPECT_EQ(parse_comma_list(""), std::vector<std::string>{});
  EXPECT_EQ(parse_comma_list("  \t"), std::vector<std::string>{});
  EXPECT_EQ(parse_comma_list(","), std::vector<std::string>{});
  // Blank items vanish, while order and repeats are kept: the second "a" stays.
  EXPECT_EQ(parse_comma_list(" a , b,,c, a,"), (std::vector<std::string>{"a", "b", "c", "a"}));
  // Unicode white space (no-break and ideographic spaces) is trimmed too, inner text kept.
  EXPECT_EQ(parse_comma_list("\u00a0x y\u3000,\u2003"), (std::vector<std::string>{"x y"}));
  EXPECT_EQ(parse_comma_list("\u00a0"), std::vector<std::string>{});
}

TEST(CliTest, StartDates) {
  auto d = parse_start_date("2025-03-01");
  ASSERT_TRUE(d);
  // Midnight UTC at the start of that day, whatever the machine's time zone.
  EXPECT_EQ(d->unix_seconds(), 1740787200);
  // The first has the right form but names a day that does not exist; the others break the form
  // itself, by a missing part, a time added or letters.
  for (const char* bad : {"2025-02-30", "2025-3", "2025-03-01T00:00", "", "a-b-c", "2025--01"}) {
    EXPECT_FALSE(parse_start_date(bad)) << bad;
  }
}

TEST(CliTest, Profiles) {
  using O = std::optional<std::string>;
  // The first argument wins, then the third, then the testing flag, then "default"; an empty
  // string counts as not given. So an empty first argument with the flag set gives "testing", but
  // "research" as the third beats the flag.
  EXPECT_EQ(resolve_profile(O(), false, O()), "default");
  EXPECT_EQ(resolve_profile(O(), true, O()), "testing");
  EXPECT_EQ(resolve_profile(O(""), true, O()), "testing");
  EXPECT_EQ(resolve_profile(O("research"), true, O("x")), "research");
  EXPECT_EQ(resolve_profile(O(), true, O("research")), "research");
  EXPECT_EQ(resolve_profile(O(), false, O("testing")), "testing");
  EXPECT_EQ(resolve_profile(O(), false, O("")), "default");
}

TEST(CliTest, LocalHostsAndBrackets) {
  // Names compare without case, the whole 127.x.x.x range counts, and so does the long spelling of
  // ::1.
  for (const char* local : {"localhost", "LOCALHOST", "LocalHost", "127.0.0.1", "127.8.9.10", "::1",
                            "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(is_localhost(local)) << local;
  }
  // A host with brackets or a port attached is not recognised, so callers must test the bare host
  // before they build an address from it.
  for (const char* remote : {"192.168.1.2", "localhost.", "local", "128.0.0.1", "::2", "[::1]",
                             "127.0.0.1:5600", "", "localhostx"}) {
    EXPECT_FALSE(is_localhost(remote)) << remote;
  }
  EXPECT_EQ(bracket_ipv6_host("::1"), "[::1]");
  EXPECT_EQ(bracket_ipv6_host("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(bracket_ipv6_host("example"), "example");
}

}  // namespace
}  // namespace qx::sync
