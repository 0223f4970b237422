// A real browser (headless Chromium) calls the API from a page of another origin, so that
// CORS, the preflight and the Host guard are judged by the browser itself. One browser start
// runs every case; the test is skipped when no browser can start here.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "tests/server/server_process.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace qx::server::testing {
namespace {

using qx::testing::TempDir;

constexpr const char* kChromium = "/usr/bin/chromium";

std::vector<std::string> chromium_args(const std::filesystem::path& profile) {
  std::vector<std::string> args = {kChromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.string()};
  if (geteuid() == 0) args.push_back("--no-sandbox");
  return args;
}

TEST(Browser, CorsPreflightAndHostGuardAsABrowserSeesThem) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "no browser at " << kChromium;
  TempDir probe_profile;
  auto probe_args = chromium_args(probe_profile.path());
  probe_args.insert(probe_args.end(), {"--dump-dom", "about:blank"});
  if (run_command(probe_args, {}, std::chrono::seconds(60)).status != 0) {
    GTEST_SKIP() << "the browser does not start here";
  }

  TempDir api_root, page_root, browser_profile;
  uint16_t api_port = free_port();
  uint16_t page_port = free_port();
  {
    std::ofstream(api_root / "config.toml")
        << "cors = [\"http://127.0.0.1:" << page_port << "\"]\n[auth]\napi_key = \"browser-key\"\n";
  }
  ServerProcess api(QX_SERVER_BIN, api_root.path());
  api.start(
      {"--testing", "--port", std::to_string(api_port), "-c", (api_root / "config.toml").string()});
  ASSERT_TRUE(api.wait_ready(api_port)) << api.output();
  TempDir other_root;
  uint16_t other_port = free_port();
  ServerProcess other(QX_SERVER_BIN, other_root.path());
  other.start({"--testing", "--port", std::to_string(other_port)});
  ASSERT_TRUE(other.wait_ready(other_port)) << other.output();
  ServerProcess pages(QX_SERVER_BIN, page_root.path());
  pages.start({"--testing", "--port", std::to_string(page_port), "--custom-static",
               std::string("t=") + QX_BROWSER_FIXTURES});
  ASSERT_TRUE(pages.wait_ready(page_port)) << pages.output();

  auto args = chromium_args(browser_profile.path());
  args.insert(args.end(),
              {"--host-resolver-rules=MAP rebind.test 127.0.0.1", "--virtual-time-budget=20000",
               "--dump-dom",
               qx::testing::loopback_url(page_port, "/pages/t/index.html?key=browser-key&api=" +
                                                        std::to_string(api_port) +
                                                        "&other=" + std::to_string(other_port))});
  CommandResult r = run_command(args, {}, std::chrono::seconds(90));
  ASSERT_NE(r.out.find("all cases run"), std::string::npos) << r.out << r.err;
  const std::pair<const char*, const char*> expected[] = {
      {"info", "200"},       // an allowed origin reads the info
      {"nokey", "401"},      // the refusal carries CORS headers, so the page sees it
      {"key", "200"},        // the preflight for Authorization passes and the key is taken
      {"delete", "404"},     // DELETE is an allowed method
      {"put", "blocked"},    // PUT is not: the browser refuses after the preflight
      {"rebind", "400"},     // a name other than the local ones is refused by the Host guard
      {"other", "blocked"},  // an origin not in the list gets no usable reply
  };
  for (const auto& [name, outcome] : expected) {
    EXPECT_NE(r.out.find(std::string(name) + ":" + outcome + "\n"), std::string::npos)
        << name << " in " << r.out;
  }
  for (ServerProcess* server : {&api, &other, &pages}) {
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(), 0);
  }
}

}  // namespace
}  // namespace qx::server::testing
