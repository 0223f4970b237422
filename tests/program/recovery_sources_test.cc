/*
 * A recovery report is turned into JSON text, read back, and written to disk through a temporary
 * file that then replaces the destination. The tests fix the exact text and the reader's error
 * messages, and show that a failed replacement leaves the old report in place. The replacing step
 * is passed in as a function, which lets a test make it fail.
 */
#include "program/recovery_sources.h"

#include <gtest/gtest.h>

#include "tests/program/env_fixture.h"

namespace qx::program {
namespace {

namespace fs = std::filesystem;
using Report = EnvTest;

// The quote and the backslash in the last path make the writer escape and the reader undo it.
const RecoverySources kMigrated{
    "/l/quorvix/qx-server-core", "/l/quorvix/qx-server-core.pre-migration-S",
    "/r/quorvix/qx-server-core.migrated-S", fs::path("/r/quorvix/qx\"a\\b")};

TEST(RecoverySourcesText, WrittenFormAndReadBack) {
  auto text = recovery_sources_text(kMigrated);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"chosen_database\": \"/l/quorvix/qx-server-core\",\n"
            "  \"local_backup\": \"/l/quorvix/qx-server-core.pre-migration-S\",\n"
            "  \"roaming_backup\": \"/r/quorvix/qx-server-core.migrated-S\",\n"
            "  \"roaming_original\": \"/r/quorvix/qx\\\"a\\\\b\"\n"
            "}");
  EXPECT_EQ(read_recovery_sources(*text), kMigrated);

  // The byte 0xff never occurs in UTF-8, so this path cannot be put into JSON text and the whole
  // report is refused.
  auto bad = recovery_sources_text({"/l/\xff", "/a", "/b", fs::path("/c")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
}

TEST(RecoverySourcesRead, ReadFormRules) {
  const std::string base =
      R"("chosen_database": "/t", "local_backup": "/l", "roaming_backup": "/r")";
  // Unknown fields are skipped, whatever their value. A roaming_original that is absent or null
  // gives nullopt in both cases.
  auto ok = read_recovery_sources("{" + base + R"(, "extra": [1, {"x": 2}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->roaming_original, std::nullopt);
  ok = read_recovery_sources("{" + base + R"(, "roaming_original": null})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->roaming_original, std::nullopt);

  struct Case {
    std::string text;
    std::string message_start;
  };
  // The three paths are required, and a repeated field is an error, not a case of the last one
  // winning. The last text lacks its closing brace.
  const Case cases[] = {
      {R"({"chosen_database": "/t", "roaming_backup": "/r"})", "missing field `local_backup`"},
      {"{" + base + R"(, "local_backup": "/x"})", "duplicate field `local_backup`"},
      {R"({"chosen_database": 5, "local_backup": "/l", "roaming_backup": "/r"})",
       "invalid type: integer `5`, expected a string"},
      {"{" + base + R"(, "roaming_original": false})", "invalid type: boolean `false`"},
      {"[]", "invalid type: sequence, expected struct RecoverySources"},
      {"{" + base, "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    auto r = read_recovery_sources(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.message_start)) << r.error();
  }
}

TEST(RecoverySourcesTemp, ExtensionReplaced) {
  // Only the part after the last dot is replaced. A leading dot does not start an extension, so
  // ".hidden" stays whole and gets the suffix appended.
  auto name = [](const char* p) { return recovery_temp_path(p).filename().string(); };
  EXPECT_TRUE(
      name("/x/qx-server-core.recovery-pending-local-wins").starts_with("qx-server-core.tmp-"));
  EXPECT_TRUE(name("/x/plain").starts_with("plain.tmp-"));
  EXPECT_TRUE(name("/x/.hidden").starts_with(".hidden.tmp-"));
  EXPECT_EQ(name("/x/plain").size(), std::string("plain.tmp-").size() + 36);
  // The suffix differs from call to call, so two writes to one destination do not share a
  // temporary file.
  EXPECT_NE(name("/x/plain"), name("/x/plain"));
}

TEST_F(Report, WriteReplacesAtomicallyAndCleansUpAFailedReplace) {
  fs::path dest = root() / "qx-server-core.recovery-pending-local-wins";
  put(dest, "old");
  ASSERT_TRUE(write_recovery_sources(dest, kMigrated, platform::rename_replacing));
  EXPECT_EQ(slurp(dest), *recovery_sources_text(kMigrated));

  // Stands in for the rename and fails after the temporary file has been written, which is the
  // moment when a leftover could remain.
  auto failing = [](const fs::path&, const fs::path&) -> Result<void, platform::FileError> {
    return Err(platform::FileError{platform::FileError::Kind::kIo, "refused"});
  };
  auto r = write_recovery_sources(dest, {"/a", "/b", "/c", std::nullopt}, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refused");
  // The destination still holds the first report, since it is touched only by the replacing step.
  EXPECT_EQ(slurp(dest), *recovery_sources_text(kMigrated));
  int entries = 0;
  for (const auto& e : fs::directory_iterator(root())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);  // no temporary file left behind
}

}  // namespace
}  // namespace qx::program
