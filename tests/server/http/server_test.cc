// The socket layer with a toy application on a free port: what reaches the wire for bodies that
// HTTP forbids, keep-alive, blocking handlers that do not hold up quick routes, and large
// request bodies read into temporary files within the body limits.
#include "server/http/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/anon_file.h"
#include "tests/support/loopback.h"
#include "tests/support/scoped_env.h"

namespace qx::server::http {
namespace {

using namespace std::chrono_literals;

Route route(std::string method, std::string base, Exec exec, Handler h) {
  return Route{"t",  std::move(method), std::move(base), "/", "", {}, std::nullopt,
               exec, std::move(h)};
}

class Running {
 public:
  explicit Running(App& app) {
    EXPECT_TRUE(app.launch());
    auto bound = Server::bind(app);
    EXPECT_TRUE(bound) << (bound ? "" : bound.error());
    server_ = std::move(*bound);
    thread_ = std::thread([this] { finished_ = server_->run(); });
  }
  ~Running() {
    server_->stop();
    thread_.join();
  }
  uint16_t port() const { return server_->port(); }
  bool finished() const { return finished_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
};

int connect_to(uint16_t port) {
  int fd = qx::testing::connect_loopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Sends the request and reads until `expected` bytes arrived, the peer closed or 2 s passed.
std::string exchange(int fd, std::string_view request, size_t expected = SIZE_MAX) {
  EXPECT_TRUE(qx::testing::send_all(fd, request));
  return qx::testing::receive(fd, 2s, expected);
}

Settings local() {
  Settings s;
  s.address = "127.0.0.1";
  s.port = 0;
  s.io_threads = 2;
  s.handler_threads = 4;
  return s;
}

TEST(Server, NotModifiedCarriesNoBodyAndHeadNoneButItsLength) {
  App app(local());
  ASSERT_TRUE(app.mount(route("GET", "/exists", Exec::kInline, [](Context&) -> Outcome {
    return Response::json(304, "{\"message\":\"Bucket 'b' already exists\"}");
  })));
  ASSERT_TRUE(app.mount(route("GET", "/page", Exec::kInline, [](Context&) -> Outcome {
    return Response::with_body(200, "text/plain", "hello");
  })));
  Running running(app);
  int fd = connect_to(running.port());
  std::string first = exchange(fd, "GET /exists HTTP/1.1\r\nHost: x\r\n\r\n", 80);
  EXPECT_EQ(first.rfind("HTTP/1.1 304 Not Modified\r\n", 0), 0u) << first;
  EXPECT_NE(first.find("Content-Type: application/json\r\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("already exists"), std::string::npos) << first;
  EXPECT_EQ(first.find("Content-Length"), std::string::npos) << first;
  // The same connection stays in step: the next answer starts right where the 304 ended.
  std::string head = exchange(fd, "HEAD /page HTTP/1.1\r\nHost: x\r\n\r\n", 60);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("hello"), std::string::npos);
  std::string get = exchange(fd, "GET /page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(get.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << get;
  EXPECT_EQ(get.substr(get.size() - 5), "hello");
  close(fd);
}

TEST(Server, ASlowBlockingHandlerDoesNotDelayQuickRoutes) {
  App app(local());
  std::atomic<bool> slow_started{false};
  ASSERT_TRUE(app.mount(route("GET", "/slow", Exec::kBlocking, [&](Context&) -> Outcome {
    slow_started = true;
    std::this_thread::sleep_for(1500ms);
    return Response::with_body(200, "text/plain", "slow");
  })));
  ASSERT_TRUE(app.mount(route("GET", "/info", Exec::kInline, [](Context&) -> Outcome {
    return Response::with_body(200, "text/plain", "info");
  })));
  Running running(app);
  // As many slow requests as there are I/O threads, so inline handling would have to wait.
  std::vector<std::thread> slow;
  for (int i = 0; i < 2; ++i) {
    slow.emplace_back([&] {
      int fd = connect_to(running.port());
      std::string r = exchange(fd, "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_NE(r.find("slow"), std::string::npos);
      close(fd);
    });
  }
  while (!slow_started) std::this_thread::sleep_for(1ms);
  auto start = std::chrono::steady_clock::now();
  int fd = connect_to(running.port());
  std::string r = exchange(fd, "GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_NE(r.find("info"), std::string::npos);
  EXPECT_LT(took, 1000ms);
  for (auto& t : slow) t.join();
}

// A blocking handler that stays in until the test lets it go (or 10 s pass), counting who is in.
class Gate {
 public:
  Outcome hold() {
    ++inside_;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return open_; });
    return Response::with_body(200, "text/plain", "slow");
  }
  void wait_inside(int n) const {
    for (int i = 0; i < 10000 && inside_ < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(inside_.load(), n);
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::atomic<int> inside_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What a connection that asked for `request` reads until the peer closes (or `limit`).
std::thread ask_in_background(uint16_t port, std::string request, std::string& reply) {
  return std::thread([port, request = std::move(request), &reply] {
    int fd = connect_to(port);
    EXPECT_TRUE(qx::testing::send_all(fd, request));
    reply = qx::testing::receive_to_end(fd, 15s).text;
    close(fd);
  });
}

TEST(Server, EveryConnectionIsAnsweredWhileEachThreadIsInASlowHandler) {
  // Slow handlers on every I/O thread, and on the spares that stand in for them (more than the
  // spares: the handler pool takes the rest).
  struct Case {
    unsigned io_threads;
    int slow;
  };
  for (Case c : {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{2, 6}}) {
    SCOPED_TRACE(fmt::format("{} I/O threads, {} slow handlers", c.io_threads, c.slow));
    Settings s = local();
    s.io_threads = c.io_threads;
    App app(s);
    Gate gate;
    ASSERT_TRUE(app.mount(
        route("GET", "/slow", Exec::kBlocking, [&](Context&) -> Outcome { return gate.hold(); })));
    ASSERT_TRUE(app.mount(route("GET", "/info", Exec::kBlocking, [](Context&) -> Outcome {
      return Response::with_body(200, "text/plain", "info");
    })));
    Running running(app);
    std::vector<std::string> slow_replies(static_cast<size_t>(c.slow));
    std::vector<std::thread> slow;
    for (auto& reply : slow_replies) {
      slow.push_back(ask_in_background(
          running.port(), "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", reply));
    }
    gate.wait_inside(c.slow);
    // Twice as many connections as threads: some land where a handler blocks.
    for (unsigned i = 0; i < 2 * c.io_threads; ++i) {
      auto start = std::chrono::steady_clock::now();
      int fd = connect_to(running.port());
      std::string r = exchange(fd, "GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      close(fd);
      EXPECT_NE(r.find("info"), std::string::npos) << "connection " << i;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "connection " << i;
    }
    gate.open();
    for (auto& t : slow) t.join();
    for (const auto& reply : slow_replies) EXPECT_NE(reply.find("slow"), std::string::npos);
  }
}

TEST(Server, AConnectionStaysOnOneThreadAndConnectionsSpreadOverThem) {
  Settings s = local();
  s.io_threads = 2;
  App app(s);
  ASSERT_TRUE(app.mount(route("GET", "/thread", Exec::kBlocking, [](Context&) -> Outcome {
    return Response::with_body(
        200, "text/plain",
        fmt::format("[{}]", std::hash<std::thread::id>{}(std::this_thread::get_id())));
  })));
  Running running(app);
  auto thread_of = [](int fd) {
    std::string r = exchange(fd, "GET /thread HTTP/1.1\r\nHost: x\r\n\r\n", 1);
    // The whole answer: read until the body's closing bracket.
    for (int i = 0; i < 200 && r.find(']') == std::string::npos; ++i) {
      r += qx::testing::receive(fd, 10ms);
    }
    return r.substr(r.find('['));
  };
  // Connected one after another: each goes where the fewest are.
  std::vector<int> fds;
  std::vector<std::string> first;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(connect_to(running.port()));
    first.push_back(thread_of(fds.back()));
  }
  EXPECT_NE(first[0], first[1]);
  EXPECT_EQ(first[0], first[2]);
  EXPECT_EQ(first[1], first[3]);
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < fds.size(); ++i) EXPECT_EQ(thread_of(fds[i]), first[i]) << i;
  }
  for (int fd : fds) close(fd);
}

TEST(Server, AShutDownClosesIdleConnectionsOnEveryThreadAndFinishesTheRequestUnderWay) {
  Settings s = local();
  s.io_threads = 3;
  s.grace = 10s;  // longer than the test keeps the request under way
  App app(s);
  Gate gate;
  ASSERT_TRUE(app.mount(
      route("GET", "/slow", Exec::kBlocking, [&](Context&) -> Outcome { return gate.hold(); })));
  ASSERT_TRUE(app.mount(route("GET", "/info", Exec::kInline, [](Context&) -> Outcome {
    return Response::with_body(200, "text/plain", "info");
  })));
  ASSERT_TRUE(app.launch());
  auto bound = Server::bind(app);
  ASSERT_TRUE(bound) << bound.error();
  std::unique_ptr<Server> server = std::move(*bound);
  const uint16_t port = server->port();
  std::atomic<bool> finished{false};
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    finished = server->run();
    returned = true;
  });
  // One kept connection on each thread, answered once, then idle.
  std::vector<int> idle;
  for (unsigned i = 0; i < s.io_threads; ++i) {
    idle.push_back(connect_to(port));
    EXPECT_NE(exchange(idle.back(), "GET /info HTTP/1.1\r\nHost: x\r\n\r\n", 120).find("info"),
              std::string::npos);
  }
  std::string slow_reply;
  std::thread slow = ask_in_background(port, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", slow_reply);
  gate.wait_inside(1);
  server->stop();
  for (int fd : idle) {
    auto end = qx::testing::receive_to_end(fd, 3s);
    EXPECT_TRUE(end.closed);
    EXPECT_EQ(end.text, "");
    close(fd);
  }
  EXPECT_FALSE(returned);  // the request under way keeps the server up
  gate.open();
  slow.join();
  EXPECT_NE(slow_reply.find("slow"), std::string::npos) << slow_reply;
  EXPECT_NE(slow_reply.find("Connection: close\r\n"), std::string::npos) << slow_reply;
  runner.join();
  EXPECT_TRUE(finished);
  // Nothing listens any more.
  EXPECT_LT(qx::testing::connect_loopback(port), 0);
}

// Three pieces, then the end; optionally a failure instead of the end.
class Pieces final : public BodyStream {
 public:
  explicit Pieces(bool fail) : fail_(fail) {}
  Result<size_t, std::string> read(char* buffer, size_t capacity) override {
    if (n_ == 3) {
      if (fail_) return Err(std::string("disk gone"));
      return size_t{0};
    }
    std::string piece = "piece" + std::to_string(n_++) + ";";
    EXPECT_LE(piece.size(), capacity);
    piece.copy(buffer, piece.size());
    return piece.size();
  }

 private:
  bool fail_;
  int n_ = 0;
};

TEST(Server, StreamedBodiesAreSentChunkedAndAFailureCutsThemOff) {
  App app(local());
  for (bool fail : {false, true}) {
    ASSERT_TRUE(app.mount(
        route("GET", fail ? "/broken" : "/export", Exec::kBlocking, [fail](Context&) -> Outcome {
          Response r = Response::empty(200);
          r.headers.add("Content-Type", "text/csv");
          r.stream = std::make_shared<Pieces>(fail);
          return r;
        })));
  }
  Running running(app);
  int fd = connect_to(running.port());
  std::string r = exchange(fd, "GET /export HTTP/1.1\r\nHost: x\r\n\r\n", 40);
  for (int i = 0; i < 100 && r.find("\r\n0\r\n\r\n") == std::string::npos; ++i) {
    r += qx::testing::receive(fd, 20ms);
  }
  EXPECT_NE(r.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\n\r\n7\r\npiece0;\r\n7\r\npiece1;\r\n7\r\npiece2;\r\n0\r\n\r\n"),
            std::string::npos)
      << r;
  std::string broken = exchange(fd, "GET /broken HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(broken.find("piece2;\r\n"), std::string::npos) << broken;
  EXPECT_EQ(broken.find("0\r\n\r\n"), std::string::npos)
      << broken;  // closed without the last chunk
  close(fd);
}

// An endless body in 1 MiB pieces, each after a pause, as a download's pipe gives them while
// the export is still being written.
class Endless final : public BodyStream {
 public:
  Result<size_t, std::string> read(char* buffer, size_t capacity) override {
    std::this_thread::sleep_for(20ms);
    const size_t n = std::min<size_t>(capacity, 1 << 20);
    std::fill_n(buffer, n, 'x');
    return n;
  }
};

TEST(Server, ADownloadItsClientDoesNotReadLeavesTheOtherConnectionsOfItsThreadAnswered) {
  // With one I/O thread every connection shares the download's; the body's pieces are read
  // off that thread, and its pending write must not keep the thread from the others.
  for (unsigned io_threads : {1u, 2u}) {
    SCOPED_TRACE(fmt::format("{} I/O threads", io_threads));
    Settings s = local();
    s.io_threads = io_threads;
    App app(s);
    ASSERT_TRUE(app.mount(route("GET", "/download", Exec::kBlocking, [](Context&) -> Outcome {
      Response r = Response::empty(200);
      r.headers.add("Content-Type", "application/json");
      r.stream = std::make_shared<Endless>();
      return r;
    })));
    ASSERT_TRUE(app.mount(route("POST", "/beat", Exec::kBlocking, [](Context&) -> Outcome {
      return Response::with_body(200, "text/plain", "beat");
    })));
    Running running(app);
    int download = connect_to(running.port());
    // Only the start is read: the rest fills the socket's buffers and the server's write waits.
    std::string head = exchange(download, "GET /download HTTP/1.1\r\nHost: x\r\n\r\n", 1);
    EXPECT_NE(head.find("200"), std::string::npos) << head;
    std::this_thread::sleep_for(300ms);
    int fd = connect_to(running.port());
    for (int i = 0; i < 20; ++i) {
      auto start = std::chrono::steady_clock::now();
      std::string r =
          exchange(fd, "POST /beat HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 1);
      for (int k = 0; k < 100 && r.find("beat") == std::string::npos; ++k) {
        r += qx::testing::receive(fd, 10ms);
      }
      EXPECT_NE(r.find("beat"), std::string::npos) << "request " << i;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms) << "request " << i;
    }
    close(fd);
    close(download);  // its write fails, which ends the download
  }
}

// Open descriptors of this process on files of the temporary folder.
int temp_files_open() {
  namespace fs = std::filesystem;
  const std::string folder = fs::weakly_canonical(platform::temp_folder()).string() + "/";
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind(folder, 0) == 0) ++n;
  }
  return n;
}

TEST(Server, LargeBodiesReachTheHandlerFromATemporaryFileWithinTheLimits) {
  Settings s = local();
  s.spool_threshold = 1000;
  s.limits.by_name["json"] = 5000;
  App app(s);
  ASSERT_TRUE(app.mount(route("POST", "/echo", Exec::kBlocking, [](Context& ctx) -> Outcome {
    const Body& body = ctx.request().body();
    auto bytes = body.bytes();
    if (!bytes) return Outcome::failure(500);
    return Response::with_body(200, "text/plain",
                               (body.in_file() ? "file:" : "memory:") + std::string(bytes->view()));
  })));
  Running running(app);
  struct Case {
    size_t size;
    bool chunked;
    int status;
    std::string where;
  };
  const std::vector<Case> cases = {
      {1000, false, 200, "memory:"}, {1000, true, 200, "memory:"}, {1001, false, 200, "file:"},
      {1001, true, 200, "file:"},    {5000, false, 200, "file:"},  {5000, true, 200, "file:"},
      {5001, false, 413, ""},        {5001, true, 413, ""},
  };
  const int open_before = temp_files_open();
  auto post = [&](size_t size, bool chunked) {
    std::string body(size, 'x');
    for (size_t i = 0; i < size; i += 97) body[i] = static_cast<char>('a' + i % 26);
    std::string request =
        "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Type: application/json\r\n";
    if (chunked) {
      // In two chunks, so that the body grows past the threshold while it is read.
      size_t half = size / 2;
      request += "Transfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}", half) + "\r\n" +
                 body.substr(0, half) + "\r\n" + fmt::format("{:x}", size - half) + "\r\n" +
                 body.substr(half) + "\r\n0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(size) + "\r\n\r\n" + body;
    }
    int fd = connect_to(running.port());
    std::string reply = exchange(fd, std::string_view(request));
    close(fd);
    return std::pair(reply, body);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    auto [reply, body] = post(c.size, c.chunked);
    ASSERT_GE(reply.size(), 12u) << reply;
    EXPECT_EQ(std::stoi(reply.substr(9, 3)), c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.where + body);
    }
  }
  // The files have no name and are closed with their requests.
  EXPECT_EQ(temp_files_open(), open_before);

  // Without a temporary folder a large body cannot be kept.
  qx::testing::ScopedEnv tmp("TMPDIR", "/nonexistent-qx-folder");
  auto [small, small_body] = post(1000, false);
  EXPECT_EQ(small.rfind("HTTP/1.1 200 ", 0), 0u) << small;
  auto [large, large_body] = post(1001, true);
  EXPECT_EQ(large.rfind("HTTP/1.1 500 ", 0), 0u) << large;
}

TEST(Server, AnIdleConnectionIsClosedAfterTheKeepAliveLimit) {
  Settings s = local();
  s.keep_alive = 300ms;
  App app(s);
  ASSERT_TRUE(app.mount(route("GET", "/info", Exec::kInline, [](Context&) -> Outcome {
    return Response::with_body(200, "text/plain", "info");
  })));
  Running running(app);
  int fd = connect_to(running.port());
  EXPECT_NE(exchange(fd, "GET /info HTTP/1.1\r\nHost: x\r\n\r\n", 150).find("info"),
            std::string::npos);
  auto start = std::chrono::steady_clock::now();
  char byte;
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  EXPECT_EQ(read(fd, &byte, 1), 0);  // closed by the server
  auto idle = std::chrono::steady_clock::now() - start;
  EXPECT_GE(idle, 200ms);
  EXPECT_LT(idle, 2000ms);
  close(fd);
}

TEST(Server, ASecondServerCannotBindTheSamePort) {
  App app(local());
  Running running(app);
  Settings s = local();
  s.port = running.port();
  App second(s);
  auto bound = Server::bind(second);
  ASSERT_FALSE(bound);
  EXPECT_NE(bound.error().find("could not listen on 127.0.0.1:"), std::string::npos)
      << bound.error();
}

}  // namespace
}  // namespace qx::server::http
