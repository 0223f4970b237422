/*
 * Follows a config from disk to web server settings: load_config finds or creates the file and
 * reads it, parse_config turns the text into a QXConfig, config_toml writes one back, and
 * server_settings derives what the server listens with. The file tests use the folders of the
 * ModuleDirsTest fixture, reached through local() and root(). The active profile and the resolved
 * module folders outlive a single call, so a test that loads twice resets them in between where a
 * fresh start is meant.
 */
#include "server/env/config.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "server/env/server_settings.h"
#include "tests/module_dirs/module_dirs_fixture.h"

namespace qx::server::env {
namespace {

namespace fs = std::filesystem;
using Config = module_dirs::ModuleDirsTest;

// Expected file texts live under QX_ENV_FIXTURES and are compared byte for byte, so a change to
// the written default must be made there too.
std::string fixture(const char* name) {
  return module_dirs::ModuleDirsTest::slurp(fs::path(QX_ENV_FIXTURES) / name);
}

TEST_F(Config, MissingFileAndFolderGetTheDefaultFileByteForByte) {
  log::Capture capture;
  auto config = load_config("default", std::nullopt);
  ASSERT_TRUE(config) << config.error().message;
  fs::path file = local() / "quorvix" / "qx-server-core" / "config.toml";
  EXPECT_EQ(slurp(file), fixture("default_config.toml"));
  // The file just written is read back and still equals a default QXConfig, because its settings
  // are commented out.
  EXPECT_EQ(*config, QXConfig{});
  EXPECT_EQ(config->port, 5600);
  EXPECT_FALSE(config->testing);
  EXPECT_EQ(config->address, "127.0.0.1");
  EXPECT_TRUE(config->query_cache);
  EXPECT_EQ(config->query_timeout_secs, 300u);
  // No key at all is nullopt, which differs from the empty string that an explicit `api_key = ""`
  // gives.
  EXPECT_EQ(config->auth.api_key, std::nullopt);
  const std::string quoted = "\"" + file.string() + "\"";
  // The exact list also fixes the order: a new file is written first and then goes through the
  // same read as an existing one.
  EXPECT_EQ(capture.messages("qx_server::config", log::Level::kDebug),
            (std::vector<std::string>{"Writing default commented out config at " + quoted,
                                      "Reading config at " + quoted}));

  // The file is never written again, edits survive.
  put(file, "port = 5601\n");
  // Makes the second load resolve the folder anew, as another start of the program would, and it
  // must arrive at the same file.
  module_dirs::detail::reset_module_dirs_for_tests();
  config = load_config("default", std::nullopt);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->port, 5601);
  EXPECT_EQ(slurp(file), "port = 5601\n");
}

TEST_F(Config, TestingProfileDefaultsAndLegacyName) {
  auto config = load_config("testing", std::nullopt);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->port, 5666);
  EXPECT_TRUE(config->testing);
  EXPECT_EQ(slurp(local() / "quorvix-testing" / "qx-server-core" / "config.toml"),
            fixture("default_config_testing.toml"));

  program::detail::reset_profile_for_tests();
  module_dirs::detail::reset_module_dirs_for_tests();
  // This database in the plain quorvix folder is what selects the older layout: the testing
  // profile then uses config-testing.toml beside it instead of a quorvix-testing folder.
  put(local() / "quorvix" / "qx-server-core" / "sqlite-testing.db");
  // The first load created this folder, so it has to go before only the older layout is left on
  // disk.
  fs::remove_all(local() / "quorvix-testing");
  ASSERT_TRUE(load_config("testing", std::nullopt));
  EXPECT_TRUE(fs::is_regular_file(local() / "quorvix" / "qx-server-core" / "config-testing.toml"));
}

TEST_F(Config, ConfigOptionPathsAndTheirFailures) {
  // The parents a and b are not made here, so load_config has to create them before it writes the
  // default file.
  fs::path nested = root() / "a" / "b" / "my.toml";
  auto config = load_config("default", nested);
  ASSERT_TRUE(config);
  EXPECT_EQ(slurp(nested), fixture("default_config.toml"));
  EXPECT_FALSE(fs::exists(local() / "quorvix"));  // no folder resolution with --config

  // A folder at the config path does not count as an existing config; the load goes on to create
  // the file and fails at that step.
  fs::create_directories(root() / "folder.toml");
  auto folder = load_config("default", root() / "folder.toml");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message.starts_with("Unable to create config file: "))
      << folder.error().message;

  // With a plain file where the parent folder should be, the load already stops at creating the
  // folder, hence the different message.
  put(root() / "plain-file", "x");
  auto dir = load_config("default", root() / "plain-file" / "config.toml");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message.starts_with("Unable to create config dir: "))
      << dir.error().message;

  // A lone \xe9 is Latin-1, not UTF-8, so reading fails before the TOML parser sees the text.
  put(root() / "latin1.toml", "address = \"caf\xe9\"\n");
  auto latin1 = load_config("default", root() / "latin1.toml");
  ASSERT_FALSE(latin1);
  EXPECT_TRUE(latin1.error().message.starts_with("Failed to read config as a string: "));

  put(root() / "unreadable.toml", "port = 1\n");
  fs::permissions(root() / "unreadable.toml", fs::perms::none);
  // Root can read a file whatever its mode, so the case runs only if the permissions really deny
  // access.
  if (::access((root() / "unreadable.toml").c_str(), R_OK) != 0) {
    auto unreadable = load_config("default", root() / "unreadable.toml");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().message.starts_with("Failed to open config file for reading: "));
  }
}

// Mismatched integers are printed with their value, as in `70000`, but strings and floating point
// numbers are named by type alone, so text from the file stays out of the message.
TEST_F(Config, ParseFailuresNameTheKeyButNeverAValue) {
  struct Case {
    std::string text;
    // Compared as a prefix, which lets an entry leave out the line number or stop at "column".
    std::string description;  // after "Failed to parse config file: "
  };
  // 70000 is above the u16 maximum of 65535 and -1 is below the u64 range, so both are invalid
  // values, not invalid types. A key inside a table is reported with its dotted path, such as
  // `auth.api_key`. A key given twice is already a syntax error, reported at the second one.
  const Case cases[] = {
      {"port = 70000\n", "invalid value: integer `70000`, expected u16 for key `port` at line 1"},
      {"port = \"5600\"\n", "invalid type: string, expected u16 for key `port` at line 1"},
      {"query_timeout_secs = -1\n",
       "invalid value: integer `-1`, expected u64 for key `query_timeout_secs` at line 1"},
      {"query_cache = 1\n", "invalid type: integer `1`, expected a boolean for key `query_cache`"},
      {"cors = [\"a\", 2]\n", "invalid type: integer `2`, expected a string for key `cors`"},
      {"cors_regex = \"x\"\n", "invalid type: string, expected a sequence for key `cors_regex`"},
      {"auth = 5\n", "invalid type: integer `5`, expected struct QXAuthConfig for key `auth`"},
      {"[auth]\napi_key = 12\n",
       "invalid type: integer `12`, expected a string for key `auth.api_key` at line 2"},
      {"[custom_static]\nw = 1\n",
       "invalid type: integer `1`, expected a string for key `custom_static.w`"},
      {"address = 1.5\n", "invalid type: floating point, expected a string for key `address`"},
      {"port = 1\nport = 2\n", "TOML parse error at line 2, column"},
      {"address = \"secret-looking\n", "TOML parse error at line 1"},
  };
  for (const auto& c : cases) {
    fs::path file = root() / "bad.toml";
    put(file, c.text);
    auto config = load_config("default", file);
    ASSERT_FALSE(config) << c.text;
    EXPECT_TRUE(config.error().message.starts_with("Failed to parse config file: " + c.description))
        << config.error().message;
    // Matters for the last case, where the unterminated string must not be echoed by the TOML
    // error.
    EXPECT_EQ(config.error().message.find("secret-looking"), std::string::npos);
  }
}

TEST_F(Config, ReadingRules) {
  // Unknown keys such as workers are ignored, here and inside [auth] below. The dotted
  // auth.api_key has to stand before the [custom_static] header, since keys after a header belong
  // to that table.
  auto parsed = parse_config(R"(
address = "::1"
port = 0
workers = 4
testing = true
cors = ["http://a"]
cors_regex = ["^x$"]
query_cache = false
query_timeout_secs = 0
auth.api_key = ""
[custom_static]
watcher1 = "/path"
)");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->address, "::1");
  // Zero is kept as given for the port and the timeout; defaults fill in only for keys that are
  // absent.
  EXPECT_EQ(parsed->port, 0);
  EXPECT_FALSE(parsed->testing);  // never from the file
  EXPECT_EQ(parsed->cors, std::vector<std::string>{"http://a"});
  EXPECT_EQ(parsed->cors_regex, std::vector<std::string>{"^x$"});
  EXPECT_FALSE(parsed->query_cache);
  EXPECT_EQ(parsed->query_timeout_secs, 0u);
  EXPECT_EQ(parsed->auth.api_key, "");
  EXPECT_EQ(parsed->custom_static, (std::map<std::string, std::string>{{"watcher1", "/path"}}));

  EXPECT_EQ(parse_config("# only comments\n"), QXConfig{});
  EXPECT_EQ(parse_config("[auth]\nworkers = 4\n"), QXConfig{});

  // A missing port follows the active profile, whatever profile wrote the file.
  program::set_profile("testing");
  // The port is commented out in this fixture, so it comes from the active profile: 5666, although
  // the file was written for the default profile. The testing flag below follows the profile in
  // the same way.
  EXPECT_EQ(parse_config(fixture("default_config.toml"))->port, 5666);
  EXPECT_TRUE(parse_config("")->testing);
}

TEST_F(Config, TomlWriterOfAFullConfig) {
  QXConfig c;
  c.cors = {"a", "b\"c"};
  c.auth.api_key = "k";
  c.custom_static = {{"w", "/p"}};
  // Plain keys come before the tables, because after a [table] header they would be read as part
  // of it. Empty lists are still written, custom_static keys are quoted, and the quote in `b"c` is
  // escaped.
  EXPECT_EQ(config_toml(c),
            "address = \"127.0.0.1\"\nport = 5600\ncors = [\"a\", \"b\\\"c\"]\ncors_regex = []\n"
            "query_cache = true\nquery_timeout_secs = 300\n\n[auth]\napi_key = \"k\"\n\n"
            "[custom_static]\n\"w\" = \"/p\"\n");
  // The written text has no testing key, so that field has to come back from the active profile.
  EXPECT_EQ(parse_config(config_toml(c)), c);
}

TEST_F(Config, WebServerSettings) {
  QXConfig c;
  auto s = server_settings(c);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->log_level, FrameworkLogLevel::kCritical);
  EXPECT_FALSE(s->debug_defaults);
  EXPECT_EQ(s->address.to_string(), "127.0.0.1");
  EXPECT_EQ(s->port, 5600);
  EXPECT_EQ(s->limits.json, 1'000'000'000u);
  EXPECT_EQ(s->limits.data_form, 1'000'000'000u);
  EXPECT_EQ(s->limits.form, 32768u);
  EXPECT_EQ(s->limits.file, 1048576u);
  EXPECT_EQ(s->limits.string, 8192u);
  EXPECT_EQ(s->keep_alive, std::chrono::seconds(5));
  EXPECT_EQ(s->shutdown_grace, std::chrono::seconds(2));
  EXPECT_EQ(s->shutdown_mercy, std::chrono::seconds(3));
  // Asserted rather than expected, because the next line indexes the third header.
  ASSERT_EQ(s->default_headers.size(), 3u);
  EXPECT_EQ(s->default_headers[2].second, "interest-cohort=()");

  // The testing flag alone moves the log level from critical to debug; address and port are passed
  // on as set.
  c.testing = true;
  c.address = "0.0.0.0";
  c.port = 5601;
  s = server_settings(c);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->log_level, FrameworkLogLevel::kDebug);
  EXPECT_EQ(s->port, 5601);
  c.address = "::1";
  EXPECT_EQ(server_settings(c)->address.family, platform::IpAddress::Family::kV6);

  // Only a bare IP literal is accepted: a host name, a port suffix, brackets, a zone such as
  // %eth0, an empty text and a leading space are each refused.
  for (const char* bad :
       {"localhost", "127.0.0.1:5600", "[::1]", "fe80::1%eth0", "", " 127.0.0.1"}) {
    c.address = bad;
    auto refused = server_settings(c);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().starts_with("Invalid listen address ")) << refused.error();
  }
}

}  // namespace
}  // namespace qx::server::env
