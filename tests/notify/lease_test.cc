/*
 * Checks the lease file that tells others the notifier is running: its exact text, its replacement
 * on disk, its removal by the owner alone, and its end once a ServiceLease is closed. The tests
 * that touch the disk use the Lease fixture, whose temporary roots hold the path that write_lease
 * and remove_lease_if_owned work on, so no path is passed. File contents are compared with
 * lease_text, which the first test pins down literally.
 */
#include "notify/lease.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "tests/support/scoped_env.h"

namespace qx::notify {
namespace {

namespace fs = std::filesystem;

models::Instant at(int64_t nanos) { return models::Instant::from_unix_nanos(nanos); }

class Lease : public ::testing::Test {
 protected:
  // Must match the path that the lease code derives from the data root.
  fs::path file() const { return roots_.data() / "quorvix" / "qx-notify" / "lease.json"; }
  testing::TempRoots roots_;
};

TEST(LeaseText, MembersInOrderIndentedNoFinalLineFeed) {
  CapabilityLease lease = new_lease("box", at(1'700'000'000'000'000'000));
  // The pid is fixed because the expected text is literal.
  lease.owner.pid = 4242;
  EXPECT_EQ(lease_text(lease), R"({
  "capability": "qx-notify",
  "schema_version": 1,
  "desired_state": "enabled",
  "effective_state": "running",
  "owner": {
    "process": "qx-notify",
    "pid": 4242,
    "hostname": "box"
  },
  "heartbeat": {
    "last": "2023-11-14T22:13:20Z",
    "expiry_after_seconds": 120
  },
  "delivery_receipt": {
    "last_successful": null,
    "last_payload": null
  }
})");
  // Half a second past the whole one: the fraction appears as .500, while the whole second above
  // has none.
  lease.delivery_receipt.last_successful = at(1'700'000'000'500'000'000);
  lease.delivery_receipt.last_payload = models::Json{{"sender", "x"}, {"title", "T"}};
  const std::string text = lease_text(lease);
  EXPECT_NE(text.find("\"last_successful\": \"2023-11-14T22:13:20.500Z\""), std::string::npos);
  EXPECT_NE(
      text.find("\"last_payload\": {\n      \"sender\": \"x\",\n      \"title\": \"T\"\n    }"),
      std::string::npos);
}

TEST_F(Lease, WritesReplaceAndAStaleTemporaryDoesNoHarm) {
  fs::create_directories(file().parent_path());
  // Leftovers of an interrupted write must neither block the next write nor end up in the lease.
  std::ofstream(file().parent_path() / "lease.json.tmp") << "half a lea";
  CapabilityLease lease = new_lease("box", at(0));
  ASSERT_TRUE(write_lease(lease));
  lease.heartbeat.last = at(1'000'000'000);
  ASSERT_TRUE(write_lease(lease));
  auto text = platform::read_file(file());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, lease_text(lease));
}

TEST_F(Lease, RemovedOnlyWhenItsOwnerIsOurs) {
  CapabilityLease ours = new_lease("box", at(0));
  CapabilityLease theirs = ours;
  // Pid and hostname must both match: each of these two differs from ours in just one, and neither
  // may be removed.
  theirs.owner.pid = ours.owner.pid + 1;
  CapabilityLease other_host = ours;
  other_host.owner.hostname = "other";
  for (const auto* lease : {&theirs, &other_host}) {
    ASSERT_TRUE(write_lease(*lease));
    auto removed = remove_lease_if_owned(ours.owner);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
    EXPECT_TRUE(fs::exists(file()));
  }
  ASSERT_TRUE(write_lease(ours));
  auto removed = remove_lease_if_owned(ours.owner);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(file()));
  // Already gone: no error.
  auto again = remove_lease_if_owned(ours.owner);
  ASSERT_TRUE(again);
  // The value tells whether a file was removed; a missing one gives false, not an error.
  EXPECT_FALSE(*again);
}

TEST_F(Lease, AClosedLeaseIsNeverWrittenAgain) {
  ServiceLease lease(new_lease("box", at(0)));
  ASSERT_TRUE(lease.update([](CapabilityLease& l) { l.heartbeat.last = at(5); }));
  ASSERT_TRUE(fs::exists(file()));
  auto removed = lease.close_and_remove();
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // An update after closing still reports success but writes nothing, so a late heartbeat cannot
  // bring the file back.
  ASSERT_TRUE(lease.update([](CapabilityLease& l) { l.heartbeat.last = at(6); }));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Lease, ConcurrentWritersNeverTearTheFile) {
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([w] {
      CapabilityLease lease = new_lease("host-" + std::to_string(w), at(0));
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(write_lease(lease));
    });
  }
  for (int i = 0; i < 200; ++i) {
    auto text = platform::read_file(file());
    // Until the first writer finishes, there is no file to judge.
    if (!text) continue;  // not written yet
    // Parsing without exceptions gives a discarded value for bad JSON, so a half-written lease
    // would show here.
    EXPECT_FALSE(nlohmann::json::parse(*text, nullptr, false).is_discarded());
  }
  for (auto& t : writers) t.join();
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "lease.json");  // no temporary left behind
  }
}

}  // namespace
}  // namespace qx::notify
