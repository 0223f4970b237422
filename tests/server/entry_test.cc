// The real qx-server program, started on a free port with its own XDG roots and driven with
// curl and raw sockets: the info and web UI routes, error responses, body limits, guards,
// keep-alive, every exit status of the start-up, and the shut-down on SIGINT and SIGTERM.
#include "server/entry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "tests/server/server_process.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace qx::server::testing {
namespace {

using qx::server::legacy_import_options;
using qx::server::parse_custom_static;
using qx::server::parse_port;
using qx::server::ProfileChoice;
using qx::server::resolve_profile;

using qx::testing::loopback_url;
using qx::testing::TempDir;
using qx::testing::write_file;

// Gives a negative value when nothing accepts the connection, which the shut-down test relies on.
// The caller closes the descriptor.
int connect_to(uint16_t port) { return qx::testing::connect_loopback(port); }

// ASSERT_TRUE needs a function returning void, and its failure leaves only this helper: the
// calling test goes on.
void send_text(int fd, std::string_view text) { ASSERT_TRUE(qx::testing::send_all(fd, text)); }

std::string read_reply(int fd, std::chrono::milliseconds limit) {
  return qx::testing::receive(fd, limit);
}

// Each test gets a fresh directory and at most one running server at a time. Tests that expect the
// program to stop by itself call run_command instead of start().
class ServerTest : public ::testing::Test {
 protected:
  // Starts the binary and returns once it is ready or the wait has failed. The check is an EXPECT
  // because an ASSERT can't be used in a function that returns a value, so after a failed start
  // the test continues. A second call replaces the earlier server but keeps dir_.
  ServerProcess& start(const std::filesystem::path& binary, std::vector<std::string> args,
                       std::vector<std::string> env = {}) {
    port_ = free_port();
    // The common options go in front, so the caller's arguments follow them on the command line.
    args.insert(args.begin(), {"--testing", "--port", std::to_string(port_)});
    server_ = std::make_unique<ServerProcess>(binary, dir_.path());
    server_->start(args, env);
    EXPECT_TRUE(server_->wait_ready(port_)) << server_->output();
    return *server_;
  }

  // Declared before server_ and so destroyed after it: the directory is still there while the
  // server object is torn down.
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

// The same opts object is changed step by step, so each check builds on the settings before it. An
// empty environment value counts as unset and falls through to "default".
TEST(Entry, ProfileComesFromTheOptionThenTheEnvironmentThenTesting) {
  env::Opts opts;
  EXPECT_EQ(resolve_profile(opts, std::nullopt).profile, "default");
  EXPECT_EQ(resolve_profile(opts, std::string()).profile, "default");
  opts.testing = true;
  EXPECT_EQ(resolve_profile(opts, std::nullopt).profile, "testing");
  ProfileChoice env_wins = resolve_profile(opts, std::string("research"));
  EXPECT_EQ(env_wins.profile, "research");
  EXPECT_FALSE(env_wins.warning);
  opts.profile = "research";
  ProfileChoice both = resolve_profile(opts, std::string("other"));
  EXPECT_EQ(both.profile, "research");
  EXPECT_EQ(*both.warning,
            "--testing and --profile research both given; --profile wins, using 'research'");
  // Here --testing is still set, but both options name the same profile, so there is no conflict
  // to warn about.
  opts.profile = "testing";
  EXPECT_FALSE(resolve_profile(opts, std::nullopt).warning);
  // An option that is given but empty still wins over the environment's "x"; it isn't treated as
  // missing.
  opts.profile = "";
  EXPECT_EQ(resolve_profile(opts, std::string("x")).profile, "");  // refused by the name check
}

// A port is digits with at most one plus in front, from 0 to 65535. Blanks, a minus sign, trailing
// letters and a lone plus are refused rather than partly read.
TEST(Entry, PortAndCustomStaticTexts) {
  EXPECT_EQ(parse_port("+5600"), 5600);
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("65535"), 65535);
  for (const char* bad : {"", "+", "-1", "65536", "5600x", " 5600", "123456"}) {
    EXPECT_FALSE(parse_port(bad)) << bad;
  }
  using Map = std::map<std::string, std::string>;
  // Pairs are split at commas and then at the equals sign. A second equals sign ends the value, so
  // "b=C:\y=z" keeps only "C:\y".
  EXPECT_EQ(parse_custom_static("a=C:\\x,b=C:\\y=z"), (Map{{"a", "C:\\x"}, {"b", "C:\\y"}}));
  // For a repeated name the last value stays. Pieces without an equals sign, and the empty piece
  // after a trailing comma, are dropped, while blanks around names and values are kept.
  EXPECT_EQ(parse_custom_static("a=1,a=2"), (Map{{"a", "2"}}));
  EXPECT_EQ(parse_custom_static("nothing,a=1,"), (Map{{"a", "1"}}));
  EXPECT_EQ(parse_custom_static(" a = b "), (Map{{" a ", " b "}}));
}

TEST(Entry, LegacyImportDecision) {
  // The two results are separate: no_legacy_import clears allow but leaves force as the other
  // inputs set it, as in the third row with allow false and force true. A pending import sets
  // force for the default profile but not for testing. An explicit import_legacy turns both on,
  // even with a dbpath or another profile.
  struct Case {
    bool dbpath, import_legacy, no_legacy_import;
    const char* profile;
    bool pending;
    bool allow, force;
  } cases[] = {
      {true, false, false, "default", false, false, false},
      {true, true, false, "default", false, true, true},
      {true, true, true, "default", false, false, true},
      {false, false, false, "default", false, true, false},
      {false, false, false, "default", true, true, true},
      {false, false, true, "default", true, false, true},
      {false, false, false, "testing", true, false, false},
      {false, true, false, "research", false, true, true},
  };
  for (const auto& c : cases) {
    env::Opts opts;
    if (c.dbpath) opts.dbpath = "/x.db";
    opts.import_legacy = c.import_legacy;
    opts.no_legacy_import = c.no_legacy_import;
    opts.legacy_dbpath = "/legacy.db";
    auto l = legacy_import_options(opts, c.profile, c.pending);
    EXPECT_EQ(l.legacy_import_enabled, c.allow)
        << c.dbpath << c.import_legacy << c.no_legacy_import << c.profile;
    EXPECT_EQ(l.force_legacy_import, c.force)
        << c.dbpath << c.import_legacy << c.no_legacy_import << c.profile;
    // The legacy path is handed on in every row, also where the import is not allowed.
    EXPECT_EQ(*l.legacy_dbpath, "/legacy.db");
  }
}

TEST_F(ServerTest, InfoWebUiAndErrorResponsesOverHttp) {
  // The folder holds only an index page, so the stylesheet, script map and other assets requested
  // below can't come from it: they show the table built into the fixture binary.
  TempDir web;
  write_file(web / "index.html", "folder index");
  start(QX_SERVER_FIXTURE_BIN, {"--webpath", web.path().string()});

  HttpReply info = curl({loopback_url(port_, "/api/0/info")});
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(*info.header("Content-Type"), "application/json");
  // rfind with position 0 matches only at the start of the text. The comparison stops where the
  // device id begins, because that value isn't known to the test.
  EXPECT_EQ(
      info.body.rfind("{\"hostname\":\"test-host\",\"version\":\"v0.14.2 (core)\",\"testing\":true,"
                      "\"profile\":\"testing\",\"device_id\":\"",
                      0),
      0u)
      << info.body;
  EXPECT_EQ(*info.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(*info.header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(*info.header("Permissions-Policy"), "interest-cohort=()");
  EXPECT_FALSE(info.header("Server").has_value());

  EXPECT_EQ(curl({loopback_url(port_, "/")}).body,
            "folder index");  // the folder in front of the table
  HttpReply css = curl({loopback_url(port_, "/css/app.css")});
  EXPECT_EQ(css.body, "h1{margin:0}\n");
  EXPECT_EQ(*css.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(*curl({loopback_url(port_, "/js/app.js.map")}).header("Content-Type"),
            "application/octet-stream");
  EXPECT_EQ(curl({loopback_url(port_, "/logo.svg")}).status, 404);
  // Without --path-as-is curl would resolve the ".." parts itself and the server would never see
  // them.
  EXPECT_EQ(curl({"--path-as-is", loopback_url(port_, "/css/../../../etc/passwd")}).status, 404);
  EXPECT_EQ(curl({loopback_url(port_, "/css/.hidden")}).status, 422);

  // Under /api the answer is the short message object whatever the client accepts. Elsewhere the
  // Accept header selects the JSON or the HTML error page.
  HttpReply api404 = curl({loopback_url(port_, "/api/0/nothing")});
  EXPECT_EQ(api404.status, 404);
  EXPECT_EQ(api404.body, "{\"message\":\"Not Found\"}");
  HttpReply json404 = curl({"-H", "Accept: application/json", loopback_url(port_, "/nothing")});
  EXPECT_EQ(*json404.header("Content-Type"), "application/json");
  EXPECT_NE(json404.body.find("\n  \"error\": {\n    \"code\": 404,"), std::string::npos);
  HttpReply html404 = curl({"-H", "Accept: text/html", loopback_url(port_, "/nothing")});
  EXPECT_EQ(*html404.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(html404.body.find("404: Not Found"), std::string::npos);

  // Keep-alive: the second request reuses the first connection.
  CommandResult reuse = run_command(
      {"curl", "-s", "-o", "/dev/null", "-o", "/dev/null", "--noproxy", "*", "-w",
       "%{num_connects}", loopback_url(port_, "/api/0/info"), loopback_url(port_, "/api/0/info")});
  // curl prints the number of new connections for each transfer: 1 for the first and 0 for the
  // second, hence "10". A server that closed in between would give "11".
  EXPECT_EQ(reuse.out, "10");
}

TEST_F(ServerTest, WithoutEmbeddedWebUiTheRootAnswersTheMissingPage) {
  TempDir web;
  // The folder exists but has no index page, so the root must answer 503. The ampersand in its
  // name shows that the path is escaped before it is put into the HTML.
  std::filesystem::path odd = web / "a&b";
  std::filesystem::create_directories(odd);
  start(QX_SERVER_BIN, {"--webpath", odd.string()});
  HttpReply root = curl({loopback_url(port_, "/")});
  EXPECT_EQ(root.status, 503);
  EXPECT_EQ(*root.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(root.body.find("a&amp;b</code>"), std::string::npos) << root.body;
  EXPECT_EQ(curl({loopback_url(port_, "/dark.css")}).status, 404);
  EXPECT_NE(server_->output().find("No qx-webui index.html found"), std::string::npos);
}

TEST_F(ServerTest, BodiesOverTheirLimitAre413WithoutBeingRead) {
  start(QX_SERVER_BIN, {});
  int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  // The head announces 2,000,000,000 bytes but only one is sent. A reply within the three seconds
  // therefore has to be decided from Content-Length, since a server waiting for the body would
  // stay silent.
  send_text(
      fd,
      "POST /api/0/buckets/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 2000000000\r\n\r\n{");
  std::string reply = read_reply(fd, std::chrono::milliseconds(3000));
  close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << reply;

  // The same route and content type with 9000 bytes and with one byte: the first exceeds the limit
  // for plain text, the second gets past it and ends at 404 because nothing matches a POST there.
  HttpReply text = curl({"-H", "Content-Type: text/plain", "--data-binary", std::string(9000, 'x'),
                         loopback_url(port_, "/api/0/info")});
  EXPECT_EQ(text.status, 413);
  HttpReply small = curl(
      {"-H", "Content-Type: text/plain", "--data-binary", "x", loopback_url(port_, "/api/0/info")});
  EXPECT_EQ(small.status, 404);
}

TEST_F(ServerTest, KeyHostAndPreflightGuardsOverHttp) {
  write_file(dir_ / "config.toml", "[auth]\napi_key = \"secret-key-1\"\n");
  start(QX_SERVER_BIN, {"-c", (dir_ / "config.toml").string()});
  // The statuses show the order of the checks. A foreign Host gets 400 even where the key is
  // missing too, so the host is checked before the key. The right key on an unknown route gives
  // 404, so the request got past the key check. One wrong key has the right length and the other
  // is the real key less its last character, so neither a length nor a prefix match is enough. The
  // port in the Host header doesn't matter, and OPTIONS needs no key.
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{loopback_url(port_, "/api/0/info")}, 200},
      {{loopback_url(port_, "/api/0/buckets/")}, 401},
      {{"-H", "Authorization: Bearer secret-key-2", loopback_url(port_, "/api/0/buckets/")}, 401},
      {{"-H", "Authorization: Bearer secret-key-", loopback_url(port_, "/api/0/buckets/")}, 401},
      {{"-H", "Authorization: Bearer secret-key-1", loopback_url(port_, "/api/0/nothing")}, 404},
      {{"-X", "DELETE", loopback_url(port_, "/api/0/buckets/x")}, 401},
      {{"-H", "Host: evil.example", loopback_url(port_, "/api/0/buckets/")}, 400},
      {{"-H", "Host: evil.example", loopback_url(port_, "/")}, 400},
      {{"-H", "Host: localhost:1", loopback_url(port_, "/")},
       503},  // passed: no web UI in this build
      {{"-H", "Host: [::1]:5666", loopback_url(port_, "/")}, 503},
      {{"-X", "OPTIONS", loopback_url(port_, "/api/0/buckets/")}, 204},
  };
  for (const auto& c : cases) {
    HttpReply r = curl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.front() << " " << c.args.back();
  }
  HttpReply denied = curl({loopback_url(port_, "/api/0/buckets/")});
  EXPECT_EQ(
      denied.body,
      "{\"message\":\"Missing or invalid API key. Set 'Authorization: Bearer <key>' header.\"}");
  // A full preflight from the server's own origin: the origin and the requested headers come back
  // in the answer, and no key is sent, as browsers send none with a preflight.
  HttpReply pre = curl({"-X", "OPTIONS", "-H", "Origin: http://localhost:" + std::to_string(port_),
                        "-H", "Access-Control-Request-Method: POST", "-H",
                        "Access-Control-Request-Headers: content-type, authorization",
                        loopback_url(port_, "/api/0/buckets/x")});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(*pre.header("Access-Control-Allow-Origin"),
            "http://localhost:" + std::to_string(port_));
  EXPECT_EQ(*pre.header("Access-Control-Allow-Methods"), "GET, POST, DELETE");
  EXPECT_EQ(*pre.header("Access-Control-Allow-Headers"), "content-type, authorization");
  // The configured key must not show up in the server's output.
  EXPECT_EQ(server_->output().find("secret-key-1"), std::string::npos);
}

TEST_F(ServerTest, OnEveryInterfaceTheHostCheckIsOffAndSaysSo) {
  start(QX_SERVER_BIN, {"--host", "0.0.0.0"});
  // The same foreign Host that is refused with 400 on the loopback address is answered here.
  EXPECT_EQ(curl({"-H", "Host: evil.example", loopback_url(port_, "/api/0/info")}).status, 200);
  EXPECT_NE(server_->output().find("Host header validation is turned off, this is a security risk"),
            std::string::npos);
}

TEST_F(ServerTest, SignalsLetARequestUnderWayFinishThenTheStoreCloses) {
  for (int sig : {SIGINT, SIGTERM}) {
    start(QX_SERVER_BIN, {});
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    // Two of the five announced body bytes are sent, which keeps this request unfinished while the
    // signal arrives.
    send_text(fd,
              "POST /api/0/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
              "Content-Length: 5\r\n\r\nab");
    // Gives the server time to take up the request before the signal; the second pause gives it
    // time to stop listening before the new connection is tried.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server_->signal(sig);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(connect_to(port_), 0) << "still accepting after signal " << sig;
    // The missing three bytes complete the body. The request must still get its normal 404, with a
    // header that ends the connection, and only then does the process exit with 0.
    send_text(fd, "cde");
    std::string reply = read_reply(fd, std::chrono::milliseconds(3000));
    close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_EQ(server_->wait_exit(), 0);
    // Read after the exit, because the checkpoint line is written while the store closes.
    std::string out = server_->output();
    EXPECT_NE(out.find("Checkpointed WAL on close"), std::string::npos) << out;
    // Both rounds use the same dir_. Without this the SIGTERM round could find the checkpoint line
    // left by the SIGINT round.
    std::filesystem::remove(dir_ / "server.out");
  }
}

TEST_F(ServerTest, ExitStatusesOfTheStartUp) {
  uint16_t port = free_port();
  std::vector<std::string> base = {QX_SERVER_BIN, "--testing", "--port", std::to_string(port)};
  // Status 2 stands for a command line that can't be accepted, 101 for a setting refused at the
  // start. A password variable that is present but empty is refused like a filled one.
  struct Case {
    std::vector<std::string> extra_args;
    std::vector<std::string> env;
    int status;
    const char* shown;  // in the output
  } cases[] = {
      {{"--bogus"}, {}, 2, ""},
      {{"extra"}, {}, 2, ""},
      {{"--help"}, {}, 0, "--custom-static"},
      {{"--version"}, {}, 0, "qx-server 0.14.2"},
      {{"--port", "70000"}, {}, 2, ""},  // --port twice is a usage error
      {{"--profile", "Bad"}, {}, 101, "Invalid profile name"},
      {{}, {"QX_DB_PASSWORD=hunter2"}, 101, "QX_DB_PASSWORD"},
      {{}, {"QX_DB_PASSWORD="}, 101, "QX_DB_PASSWORD"},
  };
  for (const auto& c : cases) {
    // A new root for each case, so a database file found below could only come from that run.
    TempDir root;
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    std::vector<std::string> env = isolated_env(root.path());
    env.insert(env.end(), c.env.begin(), c.env.end());
    CommandResult r = run_command(args, env);
    std::string shown = r.out + r.err;
    EXPECT_EQ(r.status, c.status) << args.back() << shown;
    // An empty text is found in any output, so the rows with "" check the status alone.
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    // The refusal names the variable but must not print its value.
    EXPECT_EQ(shown.find("hunter2"), std::string::npos);
    // Each of these runs has to end before a database file is created.
    EXPECT_FALSE(std::filesystem::exists(root / "data/quorvix-testing/qx-server-core/sqlite.db"));
  }
}

TEST_F(ServerTest, ASecondInstanceOnThePortEndsWith1BeforeOpeningTheStore) {
  start(QX_SERVER_BIN, {});
  // The second instance shares only the port. With its own root, a database file there would prove
  // that it opened the store before noticing the port was taken.
  TempDir other;
  CommandResult r = run_command({QX_SERVER_BIN, "--testing", "--port", std::to_string(port_)},
                                isolated_env(other.path()));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("Using DB at path"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(other / "data/quorvix-testing/qx-server-core/sqlite.db"));
}

TEST_F(ServerTest, AFatalStopAfterOpeningTheStoreClosesItFirst) {
  // A regular file where a folder is expected stops the start, unlike a missing path, which is
  // only reported. The other case fails because "localhost" is a name and not an IP address.
  write_file(dir_ / "a-file", "not a folder");
  write_file(dir_ / "config.toml",
             "[custom_static]\nbroken = \"" + (dir_ / "a-file").string() + "\"\n");
  struct Case {
    std::vector<std::string> args;
    const char* shown;
  } cases[] = {
      {{"-c", (dir_ / "config.toml").string()}, "is not a directory."},
      {{"--host", "localhost"}, "Invalid listen address"},
  };
  for (const auto& c : cases) {
    TempDir root;
    std::vector<std::string> args = {QX_SERVER_BIN, "--testing", "--port",
                                     std::to_string(free_port())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandResult r = run_command(args, isolated_env(root.path()));
    std::string out = r.out + r.err;
    EXPECT_EQ(r.status, 101) << out;
    EXPECT_NE(out.find(c.shown), std::string::npos) << out;
    // This line appears only if the store had been opened and was then closed in order, so it
    // covers both halves of the rule despite the status 101.
    EXPECT_NE(out.find("Checkpointed WAL on close"), std::string::npos) << out;
  }
}

TEST_F(ServerTest, CustomStaticFoldersAreServedUnderPages) {
  TempDir pages;
  write_file(pages / "index.html", "custom page");
  write_file(pages / "sub/x.json", "{}");
  write_file(pages / ".secret", "hidden");
  // The second folder doesn't exist. The server must still become ready and serve the first one.
  start(QX_SERVER_BIN,
        {"--custom-static", "mine=" + pages.path().string() + ",gone=/no/such/folder"});
  EXPECT_EQ(curl({loopback_url(port_, "/pages/mine")}).body, "custom page");
  EXPECT_EQ(curl({loopback_url(port_, "/pages/mine/")}).body, "custom page");
  EXPECT_EQ(*curl({loopback_url(port_, "/pages/mine/sub/x.json")}).header("Content-Type"),
            "application/json");
  // A hidden file in a custom folder is answered as if it were missing, with 404, while the
  // built-in web UI path gives 422 for a hidden name.
  EXPECT_EQ(curl({loopback_url(port_, "/pages/mine/.secret")}).status, 404);
  EXPECT_NE(server_->output().find("custom_static path for gone does not exist (/no/such/folder)"),
            std::string::npos);
}

}  // namespace
}  // namespace qx::server::testing
