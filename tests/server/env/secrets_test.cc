// Secrets never reach a log or an error text: a run of the start-up steps with an API key in the
// configuration and QX_DB_PASSWORD set, logging everything, leaves neither value in its log.
#include <gtest/gtest.h>

#include "platform/log.h"
#include "program/fatal.h"
#include "program/logging.h"
#include "server/env/config.h"
#include "server/env/device_id.h"
#include "server/env/encryption.h"
#include "server/env/probe.h"
#include "server/env/server_settings.h"
#include "tests/module_dirs/module_dirs_fixture.h"

namespace qx::server::env {
namespace {

namespace fs = std::filesystem;
using Secrets = module_dirs::ModuleDirsTest;
using qx::testing::ScopedEnv;

// Both values are distinctive strings, so a plain substring search finds them in a log or message
// only if they leaked there.
constexpr const char* kApiKey = "apikey-5ecret-7f3a";
constexpr const char* kPassword = "dbpass-5ecret-91c2";

TEST_F(Secrets, RefusalNamesTheVariableNotItsValue) {
  {
    ScopedEnv unset("QX_DB_PASSWORD", nullptr);
    EXPECT_EQ(encrypted_store_refusal(), std::nullopt);
  }
  {
    // An empty value still brings a refusal: being set is what counts, not the content.
    ScopedEnv empty("QX_DB_PASSWORD", "");
    EXPECT_TRUE(encrypted_store_refusal());
  }
  ScopedEnv set("QX_DB_PASSWORD", kPassword);
  auto refusal = encrypted_store_refusal();
  // This has to be an ASSERT, since the lines below dereference the optional.
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->starts_with("QX_DB_PASSWORD is set"));
  EXPECT_EQ(refusal->find(kPassword), std::string::npos);
}

TEST_F(Secrets, NeitherSecretInTheLogOfARun) {
  fs::path config = root() / "config.toml";
  put(config, std::string("port = 5999\n[auth]\napi_key = \"") + kApiKey + "\"\n");
  fs::path broken = root() / "broken.toml";
  // The key's closing quote is left out on purpose, so parsing fails on the very line that holds
  // the key, where an error text quoting its source would leak it.
  put(broken, std::string("[auth]\napi_key = \"") + kApiKey + "\nport = 1\n");
  // The steps run in a child process because the last one ends the program. Codes 3 to 6 tell
  // which earlier step went wrong and 7 means no refusal came, while the parent reads the log
  // files the child left behind.
  EXPECT_EXIT(
      {
        ScopedEnv level("LOG_LEVEL", "trace");
        ScopedEnv password("QX_DB_PASSWORD", kPassword);
        if (!program::setup_logging("qx-server-core", "default", true)) std::_Exit(3);
        auto loaded = load_config("default", config);
        if (!loaded || loaded->auth.api_key != kApiKey) std::_Exit(4);
        auto failed = load_config("default", broken);
        if (failed) std::_Exit(5);
        log::error("qx_server", "{}", failed.error().message);
        if (!server_settings(*loaded)) std::_Exit(6);
        (void)probe_running_server(loaded->address, loaded->port);  // result unused on purpose
        log::info("qx_server", "device {}", load_device_id());
        if (auto refusal = encrypted_store_refusal()) program::fatal_stop(*refusal);
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(program::kFatalExitStatus), "");
  fs::path logs = local() / "quorvix" / "Logs" / "qx-server-core";
  std::string all;
  for (const auto& e : fs::directory_iterator(logs)) all += slurp(e.path());
  // These three matches show that the log really holds the config, parse error and refusal steps;
  // without them, the absence checks below would pass on an empty log.
  EXPECT_NE(all.find("Reading config at"), std::string::npos) << all;
  EXPECT_NE(all.find("Failed to parse config file"), std::string::npos) << all;
  EXPECT_NE(all.find("[ERROR][panic]: thread 'main' panicked at 'QX_DB_PASSWORD is set"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find(kApiKey), std::string::npos) << all;
  EXPECT_EQ(all.find(kPassword), std::string::npos) << all;
}

}  // namespace
}  // namespace qx::server::env
