/*
 * Checks that the device id is created once as a random UUID and then read back exactly as stored,
 * even when two processes start together. That race uses forked children that report their ids
 * through a pipe, which the parent compares with the file. The last test covers the version and
 * host name texts.
 */
#include "server/env/device_id.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "server/env/identity.h"
#include "tests/module_dirs/module_dirs_fixture.h"

namespace qx::server::env {
namespace {

namespace fs = std::filesystem;
using DeviceId = module_dirs::ModuleDirsTest;

TEST_F(DeviceId, CreatedOnceThenReadUnchanged) {
  std::string id = load_device_id();
  fs::path file = local() / "quorvix" / "qx-server-core" / "device_id";
  EXPECT_EQ(slurp(file), id);
  // The fixed 4 is the UUID version, and one of 8, 9, a or b opens the variant group.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(load_device_id(), id);

  put(file, id + "\n");  // a line end that a user added stays part of the id
  EXPECT_EQ(load_device_id(), id + "\n");

  put(file, "\xff\xfe");
  // Bytes that are not UTF-8 make the inner function fail, which load_device_id turns into exit
  // code 101.
  EXPECT_FALSE(load_device_id_from(file));
  EXPECT_EXIT(load_device_id(), ::testing::ExitedWithCode(101), "Unable to load the device id");
}

TEST_F(DeviceId, TwoStartsAtOnceShareOneId) {
  // Each round uses a new file, so that creation itself is raced ten times.
  for (int round = 0; round < 10; ++round) {
    fs::path file = root() / ("id-" + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto id = load_device_id_from(file);
        std::string out = (id ? *id : "failed") + "\n";
        ssize_t n = write(fds[1], out.data(), out.size());
        // Leaves without running the exit handlers and test reporting inherited from the parent.
        std::_Exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
      }
      children.push_back(pid);
    }
    // While the parent holds a write end, the read loop below would never see the end of the pipe.
    close(fds[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string both;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) both.append(buf, n);
    close(fds[0]);
    std::string id = slurp(file);
    EXPECT_EQ(both, id + "\n" + id + "\n");
  }
}

TEST_F(DeviceId, HostNameAndVersion) {
  EXPECT_EQ(get_version(), "v0.14.2 (core)");
  {
    qx::testing::ScopedEnv host("QX_TEST_HOSTNAME", "device-b");
    EXPECT_EQ(get_hostname(), "device-b");
  }
  qx::testing::ScopedEnv host("QX_TEST_HOSTNAME", "bad\xff");
  EXPECT_EQ(get_hostname(), "unknown");
}

}  // namespace
}  // namespace qx::server::env
