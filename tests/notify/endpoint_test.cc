/*
 * Checks the notification endpoint from the inside outwards: the body reader and the header guards
 * are called directly, handle_notify_body runs against a queue, and serve_notify_endpoint is
 * driven over loopback sockets. The socket tests start a RunningEndpoint, which serves on its own
 * thread and learns its port from the listener, then talk to it through Conn, mostly with text
 * from post(). Accepted notifications land in the queue that the test holds, so its size shows
 * which requests got through. A started RunningEndpoint needs stop() before it is destroyed,
 * because destroying a joinable std::thread ends the program.
 */
#include "notify/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace qx::notify {
namespace {

using namespace std::chrono_literals;

TEST(EndpointTest, ReadsTheRequestBody) {
  struct Case {
    std::string body;
    std::optional<std::string> sender;  // when read
    std::string error;                  // else its start
  };
  // Objects go by field name in any order and ignore unknown fields such as `x`; arrays go by
  // position and need all three elements, so ["T","M"] fails while ["T","M",null] passes.
  // `watcher` fills the same field as `sender`, so giving both is a duplicate.
  const Case cases[] = {
      {R"({"title":"T","message":"M","sender":"s"})", "s", ""},
      {R"({"message":"M","title":"T","watcher":"w","x":[1]})", "w", ""},
      {R"({"title":"T","message":"M","sender":null})", std::nullopt, ""},
      {R"({"title":"T","message":"M"})", std::nullopt, ""},
      {R"(["T","M",null])", std::nullopt, ""},
      {R"(["T","M","s"])", "s", ""},
      {R"({"title":"T","message":"M","sender":"s","watcher":"w"})", {}, "duplicate field `sender`"},
      {R"({"title":"T","title":"U","message":"M"})", {}, "duplicate field `title`"},
      {R"({"title":"T"})", {}, "missing field `message`"},
      {R"({"title":1,"message":"M"})", {}, "invalid type: integer `1`, expected a string"},
      {R"(["T","M"])", {}, "invalid length 2, expected struct NotificationRequest with 3 elements"},
      {R"({"title":"T","message":"M"} x)", {}, "trailing characters"},
      {R"("T")", {}, "invalid type: string \"T\", expected struct NotificationRequest"},
  };
  for (const auto& c : cases) {
    auto r = read_notification_request(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().message;
      EXPECT_EQ(r->title, "T");
      EXPECT_EQ(r->message, "M");
      // A null sender and an absent one both compare equal to nullopt.
      EXPECT_EQ(r->sender, c.sender);
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.body << ": " << r.error().message;
    }
  }
}

TEST(EndpointTest, HandlesTheBody) {
  NotificationQueue queue;
  struct Case {
    std::string body;
    EndpointAnswer expected;
  };
  // Valid JSON as a whole, but cutting it at kMaxNotifyBody below leaves the message string
  // unclosed, hence "Invalid JSON".
  const std::string big =
      std::string(R"({"title":"T","message":")") + std::string(70000, 'a') + "\"}";
  // The lone \xc3 starts a two-byte UTF-8 character that never ends; such a body fails as text,
  // with its own answer, before it is judged as JSON.
  const Case cases[] = {
      {R"({"title":"T","message":"M","sender":"s"})", {200, "OK"}},
      {R"({"title":"T","message":"M","watcher":"w"})", {200, "OK"}},
      {R"({"title":"T","message":"M","sender":"s","watcher":"w"})", {400, "Invalid JSON"}},
      {big.substr(0, kMaxNotifyBody), {400, "Invalid JSON"}},
      {std::string("{\"title\":\"T\",\"message\":\"\xc3"), {400, "Failed to read body"}},
      {R"({"title":"T","message":"M"})", {200, "OK"}},
  };
  for (const auto& c : cases) EXPECT_EQ(handle_notify_body(c.body, &queue), c.expected) << c.body;
  // Three of the six cases answer 200, and only those are queued. Taking them out in order also
  // empties the queue for the filling below.
  ASSERT_EQ(queue.size(), 3u);
  auto first = queue.try_receive();
  EXPECT_EQ(first->kind, NotificationKind::kExternal);
  EXPECT_EQ(first->sender, "s");
  EXPECT_EQ(queue.try_receive()->sender, "w");
  EXPECT_EQ(queue.try_receive()->sender, std::nullopt);

  const std::string ok = R"({"title":"T","message":"M"})";
  EXPECT_EQ(handle_notify_body(ok, nullptr), (EndpointAnswer{503, "Service Unavailable"}));
  // Ten fit; the eleventh is refused with 429 and the size stays 10. Taking one out makes room for
  // exactly one more.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(handle_notify_body(ok, &queue).status, 200u);
  EXPECT_EQ(handle_notify_body(ok, &queue),
            (EndpointAnswer{429, "Too Many Requests (Buffer Full)"}));
  EXPECT_EQ(queue.size(), 10u);
  queue.try_receive();
  EXPECT_EQ(handle_notify_body(ok, &queue).status, 200u);
  // A closed queue answers 503 like a missing one, not the 429 of a full one.
  queue.close();
  queue.drain();
  EXPECT_EQ(handle_notify_body(ok, &queue), (EndpointAnswer{503, "Service Unavailable"}));
}

TEST(EndpointTest, GuardsAndLogText) {
  EXPECT_EQ(target_path("/notify?x=1"), "/notify");
  for (const char* host : {"127.0.0.1", "127.0.0.1:5600", "localhost", "localhost:1"}) {
    EXPECT_TRUE(local_host_header(host)) << host;
  }
  // The whole host must match, not its start: "127.0.0.1.evil.com" fails although it begins with
  // an allowed address.
  for (const char* host : {"", "evil.com", "127.0.0.1.evil.com", "localhost.evil:80", "[::1]"}) {
    EXPECT_FALSE(local_host_header(host)) << host;
  }
  for (const char* origin : {"http://evil.com", "https://a", "null"}) {
    EXPECT_TRUE(web_origin(origin)) << origin;
  }
  EXPECT_FALSE(web_origin("chrome-extension://x"));
  // Control characters become visible escapes, so logged text cannot begin a line of its own.
  EXPECT_EQ(log_safe("a\nb\x1b[31m\t"), "a\\nb\\x1b[31m\\t");
  EXPECT_EQ(log_safe(std::string(300, 'x')).size(), 200u);
  // The limit is 200 bytes and never splits a character: 199 + 2 bytes would be 201, so the last
  // character goes whole and 199 remain.
  EXPECT_EQ(log_safe(std::string(199, 'x') + "\xc3\xa9"), std::string(199, 'x'));
}

// A raw HTTP client on its own connection.
class Conn {
 public:
  explicit Conn(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is kept as a result rather than a failure, since one test expects it.
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { close(fd_); }
  bool ok() const { return ok_; }
  // MSG_NOSIGNAL turns a write to a connection closed by the peer into an error; SIGPIPE would end
  // the test program.
  void send_text(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // What arrives within `limit` (until the peer closes, or one whole answer).
  std::string read_answer(std::chrono::milliseconds limit = 3000ms) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Waiting in slices of 50 ms lets the loop notice its deadline even when nothing arrives.
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // Both an orderly end (0) and a reset (-1) count as closed.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
      auto head = out.find("\r\n\r\n");
      auto len = out.find("Content-Length: ");
      if (head != std::string::npos && len != std::string::npos) {
        // 16 is the length of "Content-Length: ". With the blank line found at offset 100 and a
        // length of 2, the answer is whole at 106 bytes, so a kept-alive connection need not close
        // first.
        size_t body = std::stoul(out.substr(len + 16));
        if (out.size() >= head + 4 + body) break;
      }
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool ok_ = false;
  bool closed_ = false;
};

// `extra` is put between header lines, so each line in it must bring its own \r\n.
std::string post(const std::string& body, const std::string& extra = "",
                 const std::string& target = "/notify") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The endpoint on a free port, on a thread of its own, with a queue of its own.
struct RunningEndpoint {
  // Port 0 lets the system choose. Waiting for the promise means that the endpoint is listening
  // once the constructor returns.
  RunningEndpoint() {
    std::promise<uint16_t> bound;
    thread = std::thread([&] {
      serve_notify_endpoint(
          *shutdown, 0, [this] { return &queue; }, [&](uint16_t p) { bound.set_value(p); });
    });
    port = bound.get_future().get();
  }
  // The join returns only when serve_notify_endpoint has returned, so the port is no longer served
  // afterwards.
  void stop() {
    ASSERT_TRUE(shutdown->try_send({}));
    thread.join();
  }
  std::shared_ptr<ShutdownChannel> shutdown = make_shutdown_channel();
  NotificationQueue queue;
  std::thread thread;
  uint16_t port = 0;
};

TEST(EndpointServerTest, AnswersOverHttp) {
  RunningEndpoint server;
  const uint16_t port = server.port;
  NotificationQueue& queue = server.queue;
  const std::string ok = R"({"title":"T","message":"M","sender":"me"})";
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  };
  const Case cases[] = {
      {post(ok), "HTTP/1.1 200 OK", "OK"},
      {post(ok, "", "/notify?x=1"), "HTTP/1.1 200 OK", "OK"},
      {"GET /notify HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404", "Not Found"},
      {post(ok, "", "/other"), "HTTP/1.1 404", "Not Found"},
      {post(ok, "Origin: http://evil.example\r\n"), "HTTP/1.1 403", "Forbidden"},
      {post(ok, "Origin: null\r\n"), "HTTP/1.1 403", "Forbidden"},
      {"POST /notify HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 400",
       "Host header is invalid"},
      {post("{\"title\":1}"), "HTTP/1.1 400", "Invalid JSON"},
      {post(std::string(R"({"title":"T","message":")") + std::string(70000, 'a') + "\"}"),
       "HTTP/1.1 400", "Invalid JSON"},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case keeps one that the server closes from disturbing the next.
    Conn conn(port);
    ASSERT_TRUE(conn.ok());
    conn.send_text(c.request);
    std::string answer = conn.read_answer();
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.request.substr(0, 60) << "\n" << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
    EXPECT_NE(answer.find("text/plain; charset=UTF-8"), std::string::npos);
  }
  // Only the first two cases were accepted.
  EXPECT_EQ(queue.size(), 2u);

  // A cut body closes its connection, so the rest is never read as a request.
  {
    Conn conn(port);
    std::string body = std::string(70000, ' ') + "GET";
    conn.send_text(post(body));
    std::string answer = conn.read_answer();
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }

  // A slow client holds nothing: another is served meanwhile, and it is dropped after 5 s.
  {
    Conn slow(port);
    // Promises 100 bytes and sends 4. The wait of 7 s below outlasts the 5 s limit, and the empty
    // answer shows that the drop comes without a response.
    slow.send_text("POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"ti");
    Conn other(port);
    other.send_text(post(ok));
    EXPECT_TRUE(other.read_answer().starts_with("HTTP/1.1 200"));
    EXPECT_EQ(slow.read_answer(7000ms), "");
    EXPECT_TRUE(slow.closed());
  }

  // Keep-alive: two requests on one connection.
  {
    Conn conn(port);
    conn.send_text(post(ok));
    EXPECT_TRUE(conn.read_answer().starts_with("HTTP/1.1 200"));
    conn.send_text(post(ok));
    EXPECT_TRUE(conn.read_answer().starts_with("HTTP/1.1 200"));
  }

  // A connection still open at shutdown goes with the endpoint.
  Conn idle(port);
  // The headers lack their final blank line, so the endpoint is still waiting for the rest when it
  // is stopped.
  idle.send_text("POST /notify HTTP/1.1\r\nHost: localhost\r\n");
  std::this_thread::sleep_for(50ms);
  server.stop();
  Conn after(port);
  EXPECT_FALSE(after.ok());
}

TEST(EndpointServerTest, AtMost64ConnectionsAreOpen) {
  RunningEndpoint server;
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<Conn>(server.port));
    ASSERT_TRUE(held.back()->ok());
  }
  // connect() can succeed before the endpoint accepts, so ok() alone does not show that a place is
  // taken.
  std::this_thread::sleep_for(200ms);  // all accepted
  Conn extra(server.port);
  extra.send_text(post(R"({"title":"T","message":"M"})"));
  EXPECT_EQ(extra.read_answer(), "");
  EXPECT_TRUE(extra.closed());
  // Destroying the clients closes their sockets; the pause lets the endpoint notice and free the
  // places.
  held.clear();
  std::this_thread::sleep_for(200ms);
  Conn again(server.port);
  again.send_text(post(R"({"title":"T","message":"M"})"));
  EXPECT_TRUE(again.read_answer().starts_with("HTTP/1.1 200"));
  server.stop();
}

TEST(EndpointServerTest, APortInUseEndsOnlyTheEndpoint) {
  RunningEndpoint first;
  const uint16_t port = first.port;
  NotificationQueue queue;
  auto other = make_shutdown_channel();
  bool listened = false;
  // Runs on the test's own thread with no shutdown sent, so it must return by itself when the port
  // is taken.
  serve_notify_endpoint(
      *other, port, [&] { return &queue; }, [&](uint16_t) { listened = true; });
  EXPECT_FALSE(listened);
  first.stop();
}

}  // namespace
}  // namespace qx::notify
