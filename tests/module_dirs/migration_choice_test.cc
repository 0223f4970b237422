/*
 * Checks which of two copies of a module folder is chosen, the Local target or the misplaced
 * Roaming one. Each case builds both folders on disk, then compares the choice and the warnings
 * logged. When both hold a readable sqlite.db, the copy with the higher rank wins, made of the
 * latest event start and then the number of events, with ties going to the target. A database that
 * cannot be read keeps the target and gives a warning.
 */
#include "module_dirs/migration_choice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "module_dirs/path_text.h"
#include "platform/log.h"
#include "tests/datastore/db_files.h"
#include "tests/module_dirs/history.h"
#include "tests/module_dirs/module_dirs_fixture.h"
#include "tests/module_dirs/tree.h"

namespace qx::module_dirs {
namespace {

namespace fs = std::filesystem;
using testing::events_of;
using testing::make_history;

TEST(HistoryRank, OrderAndText) {
  // A rank without a latest start sorts below one that has any start, even a negative one, because
  // an empty optional is less than a full one.
  HistoryRank empty{std::nullopt, 0};
  HistoryRank early{-5, 100};
  HistoryRank late{7, 1};
  HistoryRank late_more{7, 2};
  EXPECT_LT(empty, early);
  EXPECT_LT(early, late);
  EXPECT_LT(late, late_more);
  EXPECT_FALSE(late < late);
  EXPECT_EQ(rank_text(empty), "(None, 0)");
  EXPECT_EQ(rank_text(late_more), "(Some(7), 2)");
}

class ModuleChoice : public ModuleDirsTest {
 public:
  // Both copies have the same path below their roots, so only the root tells them apart.
  fs::path target() const { return local() / "quorvix" / "qx-server-core"; }
  fs::path misplaced() const { return roaming() / "quorvix" / "qx-server-core"; }
};

using PairSetup = std::function<void(const fs::path& target, const fs::path& misplaced)>;

// Events are a minute apart, so the latest start is first_s + 60 * (n - 1): 100 with n = 3 gives
// 220 seconds.
void history(const fs::path& folder, int64_t first_s, int n) {
  make_history(folder / "sqlite.db", events_of("window", first_s, n));
}

// One row per state of the pair of copies. `warning` is the start of the one warning expected.
TEST_F(ModuleChoice, OutcomeTable) {
  // An empty warning means that the case must log none at all.
  struct Case {
    const char* name;
    PairSetup setup;
    ModuleDirChoice expected;
    std::string warning = "";
  };
  auto file = [](const fs::path& p, std::string_view content = "") { put(p, content); };
  const Case cases[] = {
      {"nothing anywhere", [](auto&, auto&) {}, ModuleDirChoice::Target},
      {"no Roaming copy", [](auto& t, auto&) { history(t, 100, 3); }, ModuleDirChoice::Target},
      {"Roaming database, target missing", [](auto&, auto& m) { history(m, 100, 3); },
       ModuleDirChoice::Misplaced},
      {"Roaming database, target empty",
       [](auto& t, auto& m) {
         fs::create_directories(t);
         history(m, 100, 3);
       },
       ModuleDirChoice::Misplaced},
      {"target with only config, Roaming database",
       [&](auto& t, auto& m) {
         file(t / "config.toml");
         history(m, 100, 3);
       },
       ModuleDirChoice::Misplaced},
      {"no databases, target empty, Roaming config",
       [&](auto& t, auto& m) {
         fs::create_directories(t);
         file(m / "config.toml");
       },
       ModuleDirChoice::Misplaced},
      {"no databases, both with files",
       [&](auto& t, auto& m) {
         file(t / "config.toml");
         file(m / "config.toml");
       },
       ModuleDirChoice::Target},
      {"target database, Roaming only files",
       [&](auto& t, auto& m) {
         history(t, 100, 3);
         file(m / "config.toml");
       },
       ModuleDirChoice::Target},
      {"both, Roaming events end later",
       [](auto& t, auto& m) {
         // The target's last event starts at 100 + 60 * 29 = 1840 s and Roaming's at 5060 s. The
         // later start wins although the target has 30 events against 2.
         history(t, 100, 30);
         history(m, 5000, 2);
       },
       ModuleDirChoice::Misplaced},
      {"both, same latest start, more Roaming events",
       [](auto& t, auto& m) {
         // Both copies end with a start at 340 s, so the count decides, 5 against 3.
         history(t, 100 + 60 * 2, 3);
         history(m, 100, 5);
       },
       ModuleDirChoice::Misplaced},
      {"both, equal ranks",
       [](auto& t, auto& m) {
         history(t, 100, 3);
         history(m, 100, 3);
       },
       ModuleDirChoice::Target},
      {"both, Roaming table empty",
       [](auto& t, auto& m) {
         // An empty events table can be read and ranks lowest, which is why no warning is
         // expected, unlike for a missing table.
         history(t, 100, 3);
         make_history(m / "sqlite.db", {});
       },
       ModuleDirChoice::Target},
      {"target already chosen (note), Roaming later and unreadable",
       [&](auto& t, auto& m) {
         // The note settles the choice early: the unreadable Roaming file would otherwise cause a
         // warning.
         history(t, 100, 3);
         file(t / ".windows-recovery-selected");
         file(m / "sqlite.db", "not a database at all, and later");
       },
       ModuleDirChoice::Target},
      {"local-wins report present",
       [&](auto& t, auto& m) {
         // Roaming has the later events and would win by rank. The report, which lies beside the
         // target folder and not in it, overrides that.
         history(t, 100, 3);
         history(m, 9000, 3);
         file(t.parent_path() / "qx-server-core.recovery-pending-local-wins", "{}");
       },
       ModuleDirChoice::Target},
      {"target holds another .db, Roaming sqlite.db",
       [](auto& t, auto& m) {
         // The later events in other.db do not count against Roaming's sqlite.db, which wins with
         // a last start of 220 s.
         make_history(t / "other.db", events_of("window", 9000, 3));
         history(m, 100, 3);
       },
       ModuleDirChoice::Misplaced},
      {"Roaming sqlite.db looks encrypted (random bytes, no header)",
       [&](auto& t, auto& m) {
         history(t, 100, 3);
         file(m / "sqlite.db", testing::pattern_bytes(8192));
       },
       ModuleDirChoice::Target, "Cannot compare sqlite.db in "},
      {"Roaming database without events table",
       [](auto& t, auto& m) {
         history(t, 100, 3);
         fs::create_directories(m);
         datastore::testing::make_sample_db(m / "sqlite.db", 20);
       },
       ModuleDirChoice::Target, "Cannot compare sqlite.db in "},
      {"target database damaged",
       [](auto& t, auto& m) {
         // Damage on the target side is treated the same way: the unreadable copy is kept and not
         // replaced by the readable one.
         make_history(t / "sqlite.db", events_of("window", 100, 3000));
         datastore::testing::damage_middle(t / "sqlite.db");
         history(m, 9000, 3);
       },
       ModuleDirChoice::Target, "Cannot compare sqlite.db in "},
      {"upper-case .DB and a folder named .db do not count",
       [&](auto& t, auto& m) {
         // Since neither name counts as a database, the target is taken to have none, despite its
         // later events.
         make_history(t / "SQLITE.DB", events_of("window", 9000, 3));
         fs::create_directories(t / "folder.db");
         history(m, 100, 3);
       },
       ModuleDirChoice::Misplaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees are cleared so that no folder, note or report from the previous case affects this
    // one.
    fs::remove_all(local());
    fs::remove_all(roaming());
    c.setup(target(), misplaced());
    // Starting the capture after the setup keeps anything logged while building the databases out
    // of the count.
    log::Capture capture;
    EXPECT_EQ(choose_module_dir(target(), misplaced()), c.expected);
    auto warnings = capture.messages("qx_server::dirs", log::Level::kWarn);
    if (c.warning.empty()) {
      // The streamed text is evaluated only if the check fails, when the vector has a first
      // element.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
    }
    // Whatever the outcome, no lock may be left beside the target.
    EXPECT_FALSE(fs::exists(target().parent_path() / "qx-server-core.migration-lock"));
  }
}

TEST_F(ModuleChoice, LogLinesOfTheComparison) {
  // Ranks are logged in nanoseconds: the target's last start is 100 + 2 * 60 = 220 s and Roaming's
  // is 5000 + 60 = 5060 s.
  history(target(), 100, 3);
  history(misplaced(), 5000, 2);
  {
    log::Capture capture;
    ASSERT_EQ(choose_module_dir(target(), misplaced()), ModuleDirChoice::Misplaced);
    EXPECT_EQ(capture.messages("qx_server::dirs", log::Level::kInfo),
              std::vector<std::string>{
                  "choose_module_dir: sqlite.db: target rank=(Some(220000000000), 3), misplaced "
                  "rank=(Some(5060000000000), 2), choice=Misplaced"});
  }
  // Puts 100 plain bytes in place of the Roaming database, so the same pair now has one readable
  // side and one failing side.
  put(misplaced() / "sqlite.db", std::string(100, 'x'));
  log::Capture capture;
  ASSERT_EQ(choose_module_dir(target(), misplaced()), ModuleDirChoice::Target);
  auto warnings = capture.messages("qx_server::dirs", log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Cannot compare sqlite.db in " + quoted(target()) + " and " +
                                      quoted(misplaced()) +
                                      ": target=Ok((Some(220000000000), 3)), misplaced=Err("))
      << warnings[0];
  // Only the start and end of the line are compared, leaving the error text between them free to
  // vary.
  EXPECT_TRUE(warnings[0].ends_with("); keeping Local, not treating unreadable history as empty"));
}

TEST_F(ModuleChoice, ProbeDatabaseWritesNothing) {
  history(target(), 100, 4);
  auto before = slurp(target() / "sqlite.db");
  auto rank = probe_database(target(), "sqlite.db");
  ASSERT_TRUE(rank.has_value()) << rank.error();
  // Four events a minute apart put the last start 180 s after the first, at 280 s.
  EXPECT_EQ(*rank, (HistoryRank{100'000'000'000 + 180'000'000'000, 4}));
  EXPECT_EQ(slurp(target() / "sqlite.db"), before);
  EXPECT_FALSE(probe_database(target(), "missing.db").has_value());
  // A failed probe must not leave a new file behind, since an empty database created here could
  // later be taken for a real one.
  EXPECT_FALSE(fs::exists(target() / "missing.db"));
}

}  // namespace
}  // namespace qx::module_dirs
