// The real qx-server against clients that break the rules: each malformed request gets its
// status line and the connection's end while the server serves others, and a flood of
// connections past its descriptors leaves it waiting quietly until they are gone. Also the
// descriptor limit the server raises for itself at its start.
#include <gtest/gtest.h>
#include <sys/socket.h>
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
using namespace std::string_literals;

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

TEST_F(BadClients, MalformedRequestsAreAnsweredThenClosed) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string post =
      "POST /api/0/buckets/x HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
  std::string fields;
  for (int i = 0; i < 1000; ++i) {
    fields += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  }
  struct Case {
    std::string name;
    std::string request;
    int status;
    // Whether the fields before the fault are read, so that an Accept header among them
    // chooses the form of the answer.
    bool fields_read = false;
    std::string rest = {};  // sent 100 ms after the request, when not empty
  };
  const Case cases[] = {
      {"request line of 100 KB",
       "GET /" + std::string(100'000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"header of 1 MB", "GET /api/0/info HTTP/1.1\r\n" + host + fields + "\r\n", 431},
      // The request line ends in the second piece, within the limit; the fields do not.
      {"request line in two pieces, then 1 MB of fields", "GET /api/0/in", 431, false,
       "fo HTTP/1.1\r\n" + host + fields + "\r\n"},
      {"Content-Length and Transfer-Encoding",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400,
       true},
      {"Transfer-Encoding and Content-Length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400,
       true},
      {"Transfer-Encoding not ending in chunked",
       post + "Transfer-Encoding: chunked, gzip\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400, true},
      {"two Content-Lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{} ", 400,
       true},
      {"chunk size not hexadecimal",
       post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400, true},
      {"chunk size beyond 64 bits",
       post + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n{}\r\n0\r\n\r\n", 400, true},
      {"chunk beyond the body limit",
       post + "Transfer-Encoding: chunked\r\n\r\nffffffffff\r\n{}\r\n0\r\n\r\n", 413, true},
      {"negative Content-Length", post + "Content-Length: -1\r\n\r\n", 400, true},
      {"Content-Length of 2^64", post + "Content-Length: 18446744073709551616\r\n\r\n", 400, true},
      {"NUL in the target", "GET /api/0/\0info HTTP/1.1\r\n"s + host + "\r\n", 400},
      {"HTTP/0.9", "GET /api/0/info\r\n", 400},
      {"HTTP/0.9 with its version", "GET /api/0/info HTTP/0.9\r\n" + host + "\r\n", 400},
      {"HEAD with two Content-Lengths",
       "HEAD /api/0/info HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n",
       400, true},
  };
  for (const auto& c : cases) {
    for (bool json : {false, true}) {
      if (json && !c.fields_read) continue;
      SCOPED_TRACE(c.name + (json ? ", JSON" : ""));
      std::string request = c.request;
      if (json) request.insert(request.find("\r\n") + 2, "Accept: application/json\r\n");
      const int fd = qx::testing::connect_loopback(port_);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(qx::testing::send_all(fd, request));
      if (!c.rest.empty()) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(qx::testing::send_all(fd, c.rest));
      }
      const auto reply = qx::testing::receive_to_end(fd, 5s);
      ::close(fd);
      const std::string code = std::to_string(c.status);
      EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 " + code + " ")) << reply.text.substr(0, 300);
      EXPECT_NE(reply.text.find("\r\nConnection: close\r\n"), std::string::npos) << reply.text;
      // The framework's error form, as for every error found before routing; none for HEAD.
      const std::string body = json ? "\"code\": " + code + "," : "<h1>" + code + ": ";
      if (request.starts_with("HEAD ")) {
        EXPECT_TRUE(reply.text.ends_with("\r\n\r\n")) << reply.text;
      } else {
        EXPECT_NE(reply.text.find(body), std::string::npos) << reply.text;
      }
      EXPECT_TRUE(reply.closed);
      EXPECT_TRUE(serves());
    }
  }
}

TEST_F(BadClients, ARefusedClientThatGoesOnSendingIsNotReset) {
  ASSERT_NO_FATAL_FAILURE(start());
  const int fd = qx::testing::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qx::testing::send_all(fd, "GET /" + std::string(100'000, 'a')));
  std::string reply;
  for (int i = 0; i < 100 && reply.find("</html>") == std::string::npos; ++i) {
    reply += qx::testing::receive(fd, 50ms);
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 414 ")) << reply.substr(0, 300);
  // The rest of the request still arrives after the answer; a closed socket would answer it
  // with a reset, which fails the sends and can destroy an answer not yet read.
  const std::string more(10'000, 'a');
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(::send(fd, more.data(), more.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(more.size()));
    std::this_thread::sleep_for(20ms);
  }
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(qx::testing::receive_to_end(fd, 5s).closed);
  ::close(fd);
}

TEST_F(BadClients, OutOfDescriptorsTheServerWaitsQuietlyAndServesAgain) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto starved = qx::testing::starve_of_descriptors(server_->pid(), port_, 2s);
  ASSERT_TRUE(starved.starved) << server_->output();
  // Retrying at once would keep a core busy and write a line each time.
  EXPECT_LT(starved.cpu, 0.3);
  const std::string log = server_->output();
  const size_t failures = count_of(log, "accept failed: Too many open files");
  EXPECT_GE(failures, 1u) << log;
  EXPECT_LE(failures, static_cast<size_t>(starved.seconds) + 2) << log;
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
