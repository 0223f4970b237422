// The server's configuration as the sync program reads it, and the program's own file.
#include <gtest/gtest.h>

#include "program/profile.h"
#include "sync/server_config.h"
#include "sync/sync_config.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"

namespace qx::sync {
namespace {

namespace fs = std::filesystem;
using qx::testing::write_file;

// Values that parse but cannot be used do not fail the read: the port falls back to the mode's
// default, 5600 or 5666 with `testing`, and the key to none.
TEST(ServerConfigTest, PortAndKey) {
  qx::testing::TempRoots roots;
  const fs::path file = roots.home() / "c.toml";
  struct Case {
    const char* text;  // nullptr: no file
    bool testing;
    ServerEndpoint want;
  };
  // 70000 is past the 16-bit port range and -1 below it, "5700" is a string, an empty api_key
  // counts as no key, and `auth = 5` is not a table.
  const Case cases[] = {
      {nullptr, false, {5600, {}}},
      {nullptr, true, {5666, {}}},
      {"port = 5700\n[auth]\napi_key = \"k1\"\n", false, {5700, "k1"}},
      {"port = 70000\n", false, {5600, {}}},
      {"port = -1\n", true, {5666, {}}},
      {"port = \"5700\"\n", false, {5600, {}}},
      {"[auth]\napi_key = \"\"\n", false, {5600, {}}},
      {"auth = 5\n", false, {5600, {}}},
      {"[auth]\napi_key = 7\nother = 1\n", false, {5600, {}}},
  };
  for (const auto& c : cases) {
    // The cases share one path, so the previous text has to go first; a nullptr row placed after
    // others would read it instead of finding no file.
    fs::remove(file);
    if (c.text) write_file(file, c.text);
    auto r = read_server_config(c.testing, file);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want) << (c.text ? c.text : "(none)");
  }
}

// Each text breaks on the key's own line: a string left open, a bare word as value, junk after a
// closed string. The error must still say where, without quoting that line.
TEST(ServerConfigTest, ParseErrorsNeverShowTheKey) {
  qx::testing::TempRoots roots;
  const fs::path file = roots.home() / "c.toml";
  for (const char* text : {"[auth]\napi_key = \"s3cr3t-key\n", "[auth]\napi_key = s3cr3t-key\n",
                           "port = 1\n[auth]\napi_key = \"s3cr3t-key\" junk\n"}) {
    write_file(file, text);
    auto r = read_server_config(false, file);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find("line"), std::string::npos) << r.error();
    // Looks for the key's first part only, so a key cut short in the message is caught too.
    EXPECT_EQ(r.error().find("s3cr3t"), std::string::npos) << r.error();
  }
}

// The profile outlives a test, so it is reset on entry and again at the end; otherwise later tests
// would resolve their paths under `quorvix-research`.
TEST(ServerConfigTest, ProfileFileAndFolderAsFile) {
  qx::testing::TempRoots roots;
  program::detail::reset_profile_for_tests();
  program::set_profile("research");
  auto path = server_config_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, roots.data() / "quorvix-research" / "qx-server-core" / "config.toml");
  write_file(*path, "port = 5601\n");
  // With no path given, the read finds the file itself; 5601 is not the default 5600, so it must
  // come from the profile's file.
  EXPECT_EQ(read_server_config(false, std::nullopt)->port, 5601);
  fs::remove(*path);
  fs::create_directories(*path);  // a folder: no file to read
  // A missing file gives defaults, but a folder in its place is an error.
  EXPECT_FALSE(read_server_config(false, std::nullopt));
  program::detail::reset_profile_for_tests();
}

TEST(SyncConfigTest, DefaultFileAndValues) {
  qx::testing::TempRoots roots;
  // Pins the default text's length, since the comparison with the constant below would follow any
  // edit to it.
  ASSERT_EQ(kDefaultSyncConfigText.size(), 109u);
  const fs::path folder = roots.data() / "quorvix" / "qx-sync";
  // Loading only looks: a missing folder succeeds with `present` false and is not created. This
  // has to run before ensure_sync_config, which writes the file.
  auto looked = load_sync_config(folder);
  ASSERT_TRUE(looked);
  EXPECT_FALSE(looked->present);
  EXPECT_FALSE(fs::exists(folder));

  auto made = ensure_sync_config(folder);
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(made->pull);
  EXPECT_EQ(made->path, folder / "config.toml");
  EXPECT_EQ(qx::testing::read_file(made->path), kDefaultSyncConfigText);

  struct Case {
    const char* text;
    std::optional<bool> pull;  // none: an error
  };
  // Absent settings and unknown keys leave `pull` false, while a wrong type or broken syntax is an
  // error, unlike the server's port and key.
  const Case cases[] = {
      {"[daemon]\npull = true\n", true},
      {"", false},
      {"other = 1\n[x]\ny = 2\n", false},
      {"[daemon]\n", false},
      {"[daemon]\npull = \"yes\"\n", std::nullopt},
      {"daemon = 3\n", std::nullopt},
      {"[daemon\n", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(folder / "config.toml", c.text);
    auto r = load_sync_config(folder);
    if (c.pull) {
      ASSERT_TRUE(r) << c.text << r.error();
      EXPECT_EQ(r->pull, *c.pull) << c.text;
      EXPECT_TRUE(r->present);
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  // An existing bad file is reported, not replaced by the default text, which would have made this
  // call succeed.
  write_file(folder / "config.toml", "[daemon]\npull = \"yes\"\n");
  auto err = ensure_sync_config(folder);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().find("expected a boolean"), std::string::npos) << err.error();
}

// A folder in the file's place counts as absent when loading, but ensure_sync_config cannot put
// its file there and fails.
TEST(SyncConfigTest, FolderNamedConfigToml) {
  qx::testing::TempRoots roots;
  const fs::path folder = roots.data() / "cfg";
  fs::create_directories(folder / "config.toml");
  EXPECT_FALSE(ensure_sync_config(folder));
  auto looked = load_sync_config(folder);
  ASSERT_TRUE(looked);
  EXPECT_FALSE(looked->present);
}

}  // namespace
}  // namespace qx::sync
