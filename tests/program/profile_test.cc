/*
 * These tests follow a profile from its name to the folder it uses. They check the rules for
 * names, the process-wide value that can be set once, and the choice between a separate testing
 * root and the legacy layout, where testing files lie in the shared root. That choice is made from
 * what is on disk, so the tests build folders step by step and ask again after each change.
 */
#include "program/profile.h"

#include <gtest/gtest.h>

#include <string>

#include "program/fatal.h"
#include "program/recovery_sources.h"
#include "tests/program/env_fixture.h"

namespace qx::program {
namespace {

namespace fs = std::filesystem;

TEST(ValidateProfileName, TableOfNames) {
  struct Case {
    std::string name;
    std::optional<std::string> refusal;
  };
  // The limit is inclusive: 32 characters pass and 33 do not. A refused first character is shown
  // whole, so the two bytes of "\xc3\xa9" appear together. Upper-case letters get the lowercase
  // message wherever they stand, as in "Default" and "worK", and not the one for invalid
  // characters.
  const Case cases[] = {
      {"default", std::nullopt},
      {"a", std::nullopt},
      {std::string(32, 'x'), std::nullopt},
      {"9lives-and_more", std::nullopt},
      {"", "profile name must not be empty"},
      {std::string(33, 'x'), "profile name too long (33 chars, max 32)"},
      {"-dash", "profile name must start with a letter or digit, got '-'"},
      {"_under", "profile name must start with a letter or digit, got '_'"},
      {"\xc3\xa9t\xc3\xa9", "profile name must start with a letter or digit, got '\xc3\xa9'"},
      {"my profile", "invalid character ' ' in profile name"},
      {"a/b", "invalid character '/' in profile name"},
      {"Default", "profile name must be lowercase"},
      {"worK", "profile name must be lowercase"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_profile_name(c.name), c.refusal) << c.name;
  }
}

TEST(ProcessProfile, WriteOnceCell) {
  detail::reset_profile_for_tests();
  EXPECT_EQ(get_profile(), "default");
  set_profile("testing");
  // Setting the same value again is accepted; only a different one is fatal.
  set_profile("testing");
  EXPECT_EQ(get_profile(), "testing");
  // The fatal call runs in a child process, so this one goes on to the reset.
  EXPECT_EXIT(set_profile("default"), ::testing::ExitedWithCode(kFatalExitStatus),
              "set_profile called with conflicting value: existing=\"testing\", new=\"default\"");
  detail::reset_profile_for_tests();
}

using ProfileRoots = EnvTest;

TEST_F(ProfileRoots, DefaultAndNamedProfiles) {
  // The order matters for the comparison with app_data_roots: local comes before roaming.
  std::vector<fs::path> roots = {local(), roaming()};
  EXPECT_EQ(profile_dir_name("default", roots), "quorvix");
  EXPECT_EQ(profile_dir_name("", roots), "quorvix");
  EXPECT_EQ(profile_dir_name("work", roots), "quorvix-work");
  EXPECT_EQ(profile_dir_name("testing", roots), "quorvix-testing");
  EXPECT_EQ(app_data_roots(), roots);
}

TEST_F(ProfileRoots, LegacyTestingLayoutByTestingFile) {
  // A testing file name in any case inside a module folder of the shared root.
  put(local() / "quorvix" / "qx-server-core" / "SQLITE-TESTING.DB");
  EXPECT_TRUE(uses_legacy_testing_names("testing"));
  EXPECT_EQ(profile_root("testing"), "quorvix");
  EXPECT_FALSE(uses_legacy_testing_names("default"));
  EXPECT_FALSE(uses_legacy_testing_names("work"));

  // A separate testing root under either known folder wins.
  fs::create_directories(roaming() / "quorvix-testing");
  // The new root lies under roaming while the testing file lies under local, so both folders must
  // be looked at before the legacy layout is chosen.
  EXPECT_FALSE(uses_legacy_testing_names("testing"));
  EXPECT_EQ(profile_root("testing"), "quorvix-testing");
}

TEST_F(ProfileRoots, TestingNameFragmentsAndWhatDoesNotCount) {
  fs::path shared = roaming() / "quorvix";
  fs::create_directories(shared / "config-testing.toml");  // a folder, not a file
  fs::create_directories(shared / "deeper" / "nested");
  put(shared / "deeper" / "nested" / "sqlite-testing.db");  // too deep
  put(shared / "notes.txt");
  fs::create_symlink(shared / "notes.txt", shared / "x-testing.json");  // a link is skipped
  EXPECT_FALSE(has_testing_files(shared));
  EXPECT_FALSE(uses_legacy_testing_names("testing"));

  for (const char* name :
       {"peewee-sqlite-testing.v2.db", "settings-testing.json", "Config-Testing.toml",
        "a-testing.db", "b-testing.toml", "c-testing.json", "qx_testing_x.log"}) {
    // A fresh folder for each name, so that a match cannot come from an earlier one.
    qx::testing::TempDir d;
    put(d / name);
    EXPECT_TRUE(has_testing_files(d.path())) << name;
  }
  EXPECT_FALSE(has_testing_files(root() / "missing"));
}

TEST_F(ProfileRoots, LegacyLayoutThroughARecoveryReport) {
  fs::path shared = local() / "quorvix";
  fs::path module = shared / "qx-server-core";
  fs::create_directories(module);
  fs::path set_aside = root() / "elsewhere";  // the report's local_backup
  put(set_aside / "sqlite-testing.db");
  // The testing file lies outside the shared root, so without a report nothing leads to it.
  EXPECT_FALSE(uses_legacy_testing_names("testing"));

  // The report names module as the chosen database and set_aside as its local backup, which is how
  // the search can reach the testing file.
  auto text = recovery_sources_text({module, set_aside, roaming() / "gone", std::nullopt});
  ASSERT_TRUE(text);
  put(shared / "qx-server-core.recovery-pending-x.tmp-1", *text);  // still being written
  put(shared / "other.recovery-pending-local-wins", *text);        // about another folder
  EXPECT_FALSE(uses_legacy_testing_names("testing"));
  // The text is the same as in the two files above, so the name alone decides: it must begin with
  // the module folder's name and carry the finished report's form.
  put(shared / "qx-server-core.recovery-pending-local-wins", *text);
  EXPECT_TRUE(uses_legacy_testing_names("testing"));
}

}  // namespace
}  // namespace qx::program
