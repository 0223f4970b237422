/*
 * Pins down how whatever sits on the server's port is sorted into kServerRunning, kPortInUse or
 * kNoAnswer. The socket tests let probe_running_server talk to a Listener, which plays the peer on
 * a loopback port, and cover connecting, the request sent, and the limits on time and size. The
 * ProbeAnswer tests pass ready-made answers straight to classify_probe_answer, with no network
 * involved. The remaining ones check the texts shown to the user.
 */
#include "server/env/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace qx::server::env {
namespace {

using Kind = ProbeOutcome::Kind;
using platform::IpAddress;
using Clock = std::chrono::steady_clock;

// The text must be a valid IP literal, since the parse result is dereferenced unchecked.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// A listening socket on 127.0.0.1 (or ::1) whose connections `serve` answers, one at a time, on
// a thread of its own.
class Listener {
 public:
  explicit Listener(std::function<void(int fd)> serve, bool v6 = false) {
    IpAddress loopback = ip(v6 ? "::1" : "127.0.0.1");
    socklen_t len = 0;
    // Port 0 lets the kernel choose a free port, so tests do not collide; getsockname below reads
    // back which one it was.
    sockaddr_storage sa = loopback.socket_address(0, len);
    fd_ = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    // Without a callback no thread starts: the port listens, but nobody accepts or answers.
    if (serve) {
      // Started last, once the descriptor and port are set, because the thread uses this object.
      // Connections are served strictly in turn, so a callback that does not return blocks the
      // next one and the destructor's join.
      thread_ = std::jthread([this, serve] {
        for (;;) {
          int c = ::accept(fd_, nullptr, nullptr);
          // Reached when the destructor shuts the socket down, and the only way out of the loop.
          if (c < 0) return;
          ++accepted_;
          serve(c);
          ::close(c);
        }
      });
    }
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    // Joined before the close, so the thread cannot call accept on a descriptor number that has
    // already been released. The jthread's own join would come only after this body.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

  // Reads the request head, then sends `answer`.
  static std::function<void(int)> answering(std::string answer, std::string* request = nullptr) {
    return [answer, request](int c) {
      std::string got;
      char buf[1024];
      // Reads up to the blank line that ends the head; a closed or failed connection also ends the
      // loop, leaving a partial head.
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, n);
      }
      // Stored before the first byte of the answer goes out, so it is in place once the prober has
      // its answer. The string must outlive the listener.
      if (request != nullptr) *request = got;
      for (std::string_view rest = answer; !rest.empty();) {
        // The prober may stop reading and close early; MSG_NOSIGNAL turns that into an error
        // return instead of a SIGPIPE that would end the test program. A send may also take only
        // part of the data, hence the loop.
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(n);
      }
    };
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  // Raised on the serving thread and read from the test's thread.
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

const std::string kInfoBody =
    R"J({"hostname":"box","version":"v0.14.2 (core)","testing":false,"device_id":"d-1"})J";

TEST(Probe, OurServerAnswersServerRunning) {
  std::string request;
  Listener server(Listener::answering(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + kInfoBody, &request));
  auto outcome = probe_running_server("127.0.0.1", server.port());
  EXPECT_EQ(outcome.kind, Kind::kServerRunning);
  std::string port = std::to_string(server.port());
  // Version and host name come from the JSON body, while the loopback address is shown as
  // localhost.
  EXPECT_EQ(outcome.message, "Quorvix server v0.14.2 (core) (box) is already running on port " +
                                 port + "; open http://localhost:" + port +
                                 " in your browser or stop it first");
  // With HTTP/1.0 and Connection: close, the end of the connection marks the end of the answer, so
  // no length header or chunking is needed.
  EXPECT_EQ(request,
            "GET /api/0/info HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n"
            "Connection: close\r\n\r\n");
}

TEST(Probe, IpV6Loopback) {
  Listener server(Listener::answering("HTTP/1.0 200 OK\n\n" + kInfoBody), /*v6=*/true);
  auto outcome = probe_running_server("::1", server.port());
  EXPECT_EQ(outcome.kind, Kind::kServerRunning);
  EXPECT_NE(outcome.message.find("open http://localhost:"), std::string::npos);
  // 39 characters are the 26 of the request line with its line end plus the 13 of the Host line;
  // an IPv6 address is bracketed there.
  EXPECT_EQ(probe_request(ip("::1")).substr(0, 39), "GET /api/0/info HTTP/1.0\r\nHost: [::1]\r\n");
}

TEST(Probe, HostNameIsNoAnswerWithoutConnecting) {
  Listener server(nullptr);
  // Neither "localhost" nor an address with a port is a bare IP literal, so the outcome is
  // kNoAnswer even though something listens on that port.
  EXPECT_EQ(probe_running_server("localhost", server.port()).kind, Kind::kNoAnswer);
  EXPECT_EQ(probe_running_server("127.0.0.1:1", server.port()).kind, Kind::kNoAnswer);
  EXPECT_EQ(server.accepted(), 0);
}

TEST(Probe, ClosedPortIsNoAnswerAtOnce) {
  // The temporary listener is gone at the closing brace, which leaves a port number that was free
  // a moment ago and should refuse connections.
  uint16_t port;
  { port = Listener(nullptr).port(); }
  auto start = Clock::now();
  EXPECT_EQ(probe_running_server("127.0.0.1", port).kind, Kind::kNoAnswer);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(400));
}

TEST(Probe, SilentPeerIsPortInUseAfterTheReadDeadline) {
  std::atomic<bool> done{false};
  Listener server([&](int c) {
    while (!done) {
      char b;
      // Zero means the prober has closed its end. A negative result just means nothing has arrived
      // yet, and the loop keeps waiting.
      if (::recv(c, &b, 1, MSG_DONTWAIT) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto start = Clock::now();
  EXPECT_EQ(probe_running_server("127.0.0.1", server.port()).kind, Kind::kPortInUse);
  auto took = Clock::now() - start;
  // Lets the callback return, without which the listener's destructor could wait forever.
  done = true;
  // The bounds bracket a wait of about two seconds; a peer that accepts but stays silent still
  // holds the port.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(3500));
}

TEST(Probe, AnswerIsCutAtTheMostBytesKept) {
  std::string long_body = R"({"hostname":"box","version":"v","device_id":"d","pad":")" +
                          std::string(20000, 'x') + "\"}";
  Listener server(Listener::answering("HTTP/1.0 200 OK\r\n\r\n" + long_body));
  // The cut removes the closing quote and brace, so the remaining body is no longer valid JSON.
  EXPECT_EQ(probe_running_server("127.0.0.1", server.port()).kind, Kind::kPortInUse);
  std::string fits = "HTTP/1.0 200 OK\r\n\r\n" + kInfoBody;
  // Pads the answer to exactly kProbeMaxAnswer bytes, so the junk starts at the first byte
  // dropped. Keeping one byte more would put text after the JSON and change the outcome.
  fits += std::string(kProbeMaxAnswer - fits.size(), ' ');
  Listener exact(Listener::answering(fits + "trailing junk beyond the limit"));
  EXPECT_EQ(probe_running_server("127.0.0.1", exact.port()).kind, Kind::kServerRunning);
}

TEST(Probe, ForeignHttpServerIsPortInUse) {
  uint16_t port;
  { port = Listener(nullptr).port(); }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string p = std::to_string(port);
    ::execlp("python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", p.c_str(),
             static_cast<char*>(nullptr));
    // Reached only if execlp fails; the port then stays closed and the test ends with kNoAnswer, a
    // failure.
    std::_Exit(127);
  }
  // Wait (bounded) until it listens.
  ProbeOutcome outcome;
  // kNoAnswer means the child is not listening yet. A hundred rounds with 50 ms pauses give it at
  // least five seconds to start.
  for (int i = 0; i < 100; ++i) {
    outcome = probe_running_server("127.0.0.1", port);
    if (outcome.kind != Kind::kNoAnswer) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(outcome.kind, Kind::kPortInUse);
}

TEST(ProbeAnswer, Classification) {
  struct Case {
    std::string answer;
    Kind expected;
  };
  // The status must be exactly 200: extra spaces before it are fine, 2000 is not. A blank line
  // must end the head, with \n accepted as well as \r\n. White space around the body is trimmed,
  // including U+3000 and U+00A0, but a second JSON object or a stray \xff is refused. The body
  // must be an object whose device_id is present and a string.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n" + kInfoBody, Kind::kServerRunning},
      {"HTTP/1.1 200 OK\nServer: x\n\n" + kInfoBody, Kind::kServerRunning},
      {"HTTP/1.0 200 OK\r\n\r\n \xe3\x80\x80\n" + kInfoBody + "\xc2\xa0 ", Kind::kServerRunning},
      {"", Kind::kPortInUse},
      {"SSH-2.0-OpenSSH_9.2\r\n", Kind::kPortInUse},
      {"HTTP/1.1 404 Not Found\r\n\r\n" + kInfoBody, Kind::kPortInUse},
      {"HTTP/1.1  200\r\n\r\n" + kInfoBody, Kind::kServerRunning},
      {"HTTP/1.0 2000 OK\r\n\r\n" + kInfoBody, Kind::kPortInUse},
      {"HTTP/1.0 200 OK\r\n" + kInfoBody, Kind::kPortInUse},
      {"HTTP/1.0 200 OK\r\n\r\n" + kInfoBody + kInfoBody, Kind::kPortInUse},
      {"HTTP/1.0 200 OK\r\n\r\n[1]", Kind::kPortInUse},
      {R"(HTTP/1.0 200 OK

{"hostname":"box","version":"v"})",
       Kind::kPortInUse},
      {R"(HTTP/1.0 200 OK

{"hostname":"box","version":"v","device_id":5})",
       Kind::kPortInUse},
      {"HTTP/1.0 200 OK\r\n\r\n\xff" + kInfoBody, Kind::kPortInUse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_probe_answer(c.answer, ip("127.0.0.1"), 5600).kind, c.expected) << c.answer;
  }
}

TEST(ProbeAnswer, HostilePeerTextsAreEscapedAndCapped) {
  // The doubled backslashes leave JSON escapes in the body, which become a real line break and
  // escape character once parsed. The message must show them as visible text, so a peer cannot
  // start a line of its own in the log.
  std::string body = R"({"hostname":")" + std::string("box\\n[2025-01-01 00:00:00][ERROR]") +
                     R"([qx_server]: forged\u001b[31m","version":")" + std::string(500, 'v') +
                     R"(","device_id":"d"})";
  auto outcome = classify_probe_answer("HTTP/1.0 200 OK\r\n\r\n" + body, ip("127.0.0.1"), 5600);
  ASSERT_EQ(outcome.kind, Kind::kServerRunning);
  EXPECT_EQ(outcome.message.find('\n'), std::string::npos);
  EXPECT_EQ(outcome.message.find('\x1b'), std::string::npos);
  EXPECT_NE(
      outcome.message.find("(box\\n[2025-01-01 00:00:00][ERROR][qx_server]: forged\\u{1b}[31m)"),
      std::string::npos)
      << outcome.message;
  // The 500 letters are cut to 200 before they enter the message.
  EXPECT_NE(outcome.message.find("server " + std::string(200, 'v') + " ("), std::string::npos);

  // The é takes two bytes and would end at byte 201, past the cap of 200, so it is dropped whole
  // rather than split.
  EXPECT_EQ(peer_text(std::string(199, 'a') + "\xc3\xa9"), std::string(199, 'a'));
  EXPECT_EQ(peer_text("caf\xc3\xa9 \"x\""), "caf\xc3\xa9 \\\"x\\\"");
}

TEST(ProbeTexts, BrowserHostAndPortInUse) {
  const std::pair<const char*, const char*> hosts[] = {
      {"127.0.0.1", "localhost"},
      {"127.8.9.10", "localhost"},
      {"0.0.0.0", "localhost"},
      {"::1", "localhost"},
      {"::", "localhost"},
      {"192.168.1.5", "192.168.1.5"},
      {"2001:db8::1", "[2001:db8::1]"},
      {"::2", "[::2]"},
  };
  for (auto [address, host] : hosts) EXPECT_EQ(browser_host(ip(address)), host) << address;
  // Offset 26 skips the request line; an IPv4 host has no brackets.
  EXPECT_EQ(probe_request(ip("192.168.1.5")).substr(26, 23), "Host: 192.168.1.5\r\nAcce");
  EXPECT_EQ(port_in_use_message(5600),
            "Port 5600 is already in use by another program. To identify it, run: "
            "ss -ltnp 'sport = :5600'");
}

}  // namespace
}  // namespace qx::server::env
