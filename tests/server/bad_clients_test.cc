// The real qx-server against clients that break the rules: a flood of connections past its
// descriptors leaves it waiting quietly until they are gone. Also the descriptor limit the
// server raises for itself at its start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/server/server_process.h"
#include "tests/support/loopback.h"
#include "tests/support/process_resources.h"
#include "tests/support/temp_dir.h"

namespace qx::server::testing {
namespace {

using namespace std::chrono_literals;

size_t count_of(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class BadClients : public ::testing::Test {
 protected:
  void start() {
    port_ = free_port();
    server_ = std::make_unique<ServerProcess>(QX_SERVER_BIN, dir_.path());
    server_->start({"--testing", "--port", std::to_string(port_)});
    ASSERT_TRUE(server_->wait_ready(port_)) << server_->output();
  }
  // Whether a plain request on a new connection is answered 200 within `limit`.
  bool serves(std::chrono::milliseconds limit = 5s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      const int fd = qx::testing::connect_loopback(port_);
      if (fd >= 0) {
        const bool sent = qx::testing::send_all(
            fd, "GET /api/0/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const bool ok =
            sent && qx::testing::receive_to_end(fd, 5s).text.starts_with("HTTP/1.1 200 OK\r\n");
        ::close(fd);
        if (ok) return true;
      }
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  qx::testing::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(BadClients, OutOfDescriptorsTheServerWaitsQuietlyAndServesAgain) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto began = std::chrono::steady_clock::now();
  const auto starved = qx::testing::starve_of_descriptors(server_->pid(), port_, 2s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_TRUE(starved.starved) << server_->output();
  // Retrying at once would keep a core busy and write a line each time.
  EXPECT_LT(starved.cpu, 0.3);
  const std::string log = server_->output();
  const size_t failures = count_of(log, "accept failed: Too many open files");
  EXPECT_GE(failures, 1u) << log;
  EXPECT_LE(failures, static_cast<size_t>(seconds) + 2) << log;
  EXPECT_TRUE(serves());
}

TEST_F(BadClients, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  {
    qx::testing::ScopedSoftDescriptorLimit low(256);
    if (!low.lowered()) GTEST_SKIP() << "the hard descriptor limit is 256 or less";
    ASSERT_NO_FATAL_FAILURE(start());
  }
  auto limit = qx::testing::descriptor_limit(server_->pid());
  ASSERT_TRUE(limit);
  EXPECT_GT(limit->soft, 256u);
  EXPECT_EQ(limit->soft, limit->hard);
}

}  // namespace
}  // namespace qx::server::testing
