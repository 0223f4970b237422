// A writer killed with SIGKILL in the middle of its work: the reopened database is sound and
// holds every event committed before the kill. The writer runs in a child process (this test
// program again, started for the CrashChild test alone).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "datastore/datastore.h"
#include "datastore/internal/sqlite/connection.h"
#include "models/json/writer.h"
#include "tests/datastore/store_support.h"
#include "tests/support/temp_dir.h"

namespace qx::datastore {
namespace {

using testing::event_at;
using testing::Json;

// Heartbeats 0 to 4 carry g = 0, 5 to 9 carry g = 1, and so on.
constexpr int kGroup = 5;        // heartbeats with equal data in a row: one event
// Not a multiple of the group size, so commits also fall inside a group: the first ones come after
// heartbeats 6, 13 and 20.
constexpr int kCommitEvery = 7;  // heartbeats between acknowledged commits
// Compared with the acknowledged index. Those indexes are 6, 13, ..., 398, 405, so the parent
// stops reading at 405 at the earliest.
constexpr int kKillAfter = 400;  // acknowledged heartbeats before the kill

// In an ordinary run the variables are unset and the test skips itself. As the child it has no end
// of its own: only the kill or a failed check stops the loop.
TEST(CrashChild, WritesHeartbeatsUntilKilled) {
  const char* db = std::getenv("QX_CRASH_CHILD_DB");
  const char* fd_text = std::getenv("QX_CRASH_CHILD_FD");
  if (db == nullptr || fd_text == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  int fd = std::atoi(fd_text);
  Datastore store = Datastore::open(db, {});
  ASSERT_TRUE(store.call(request::CreateBucket{testing::bucket_named("crash")}).has_value());
  for (int i = 0;; ++i) {
    // Heartbeats lie one second apart and the last argument is 2, so those with equal data merge
    // into one event.
    auto r = store.call(request::Heartbeat{"crash", event_at(i, 0, Json{{"g", i / kGroup}}), 2});
    ASSERT_TRUE(r.has_value());
    if (i % kCommitEvery == kCommitEvery - 1) {
      // The commit has to come before the line is written; otherwise the parent could count on
      // heartbeats that were never stored.
      ASSERT_TRUE(store.call(request::ForceCommit{}).has_value());
      std::string line = std::to_string(i) + "\n";
      ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
  }
}

TEST(CrashTest, KilledWriterLeavesASoundDatabaseWithEveryCommittedEvent) {
  qx::testing::TempDir dir;
  std::string db = (dir / "crash.db").string();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    setenv("QX_CRASH_CHILD_DB", db.c_str(), 1);
    setenv("QX_CRASH_CHILD_FD", std::to_string(fds[1]).c_str(), 1);
    // Starts this same program afresh, so the child does not go on with state copied by the fork.
    // The pipe's write end stays open across the exec.
    execl("/proc/self/exe", "/proc/self/exe",
          "--gtest_filter=CrashChild.WritesHeartbeatsUntilKilled", static_cast<char*>(nullptr));
    // Reached only if the exec fails; _exit leaves without running the parent's exit handlers in
    // the child.
    _exit(127);
  }
  // While the parent held a write end, read could not report the end of the pipe if the child died
  // early.
  close(fds[1]);

  int last_acked = -1;
  std::string pending;
  while (last_acked < kKillAfter) {
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 60'000), 0) << "the writer went quiet";
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << "the writer ended before the kill";
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may bring several lines or part of one; the unfinished tail waits in pending for
    // the next read.
    while ((nl = pending.find('\n')) != std::string::npos) {
      last_acked = std::stoi(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  close(fds[0]);

  auto c = sqlite::Connection::open(db, sqlite::kOpenReadWriteCreate);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c->query_text("PRAGMA quick_check"), "ok");
  const int last_group = last_acked / kGroup;
  for (int g = 0; g <= last_group; ++g) {
    SCOPED_TRACE(g);
    auto s = c->prepare("SELECT starttime, endtime FROM events WHERE data = ?1");
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->bind(1, std::string_view(models::json::to_text(Json{{"g", g}}))));
    auto row = s->step();
    ASSERT_TRUE(row.has_value() && *row) << "group missing";
    const int64_t second = 1'000'000'000;
    EXPECT_EQ(s->column_int64(0), int64_t{g} * kGroup * second);
    // With 405 acknowledged, group 80 must reach second 404, while the last group, 81, need only
    // reach 405.
    int last_in_group = g < last_group ? g * kGroup + kGroup - 1 : last_acked;
    // At least, not exactly: the writer may have committed more between its last line read here
    // and the kill.
    EXPECT_GE(s->column_int64(1), int64_t{last_in_group} * second);
    EXPECT_FALSE(*s->step()) << "group stored twice";
  }
}

}  // namespace
}  // namespace qx::datastore
