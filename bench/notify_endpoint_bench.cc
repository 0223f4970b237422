// The local notify endpoint (guards, JSON read, queue check; every answer 429 since ten
// notifications wait) against a trivial one-thread Beast handler that sends the same answer
// bytes, both driven by one keep-alive client posting the same request in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <string>
#include <thread>

#include "notify/endpoint.h"
#include "platform/log.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const std::string kBody =
    R"({"title":"Build done","message":"All 412 tests passed","sender":"ci"})";
const std::string kRequest =
    "POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: " +
    std::to_string(kBody.size()) + "\r\n\r\n" + kBody;

// A blocking keep-alive client: one request, then the whole answer.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(fd_); }
  bool ok() const { return ok_; }
  // The status code, 0 on a failure.
  int exchange() {
    if (::send(fd_, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) < 0) return 0;
    std::string in;
    char buf[2048];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      in.append(buf, static_cast<size_t>(n));
      auto head = in.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      auto len = in.find("Content-Length: ");
      if (len == std::string::npos) return 0;
      if (in.size() >= head + 4 + std::stoul(in.substr(len + 16)))
        return std::stoi(in.substr(9, 3));
    }
  }

 private:
  int fd_;
  bool ok_ = false;
};

// The baseline: a synchronous one-thread Beast server that answers every request alike.
class TrivialServer {
 public:
  TrivialServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      socket.set_option(tcp::no_delay(true), ec);
      beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> req;
        http::read(socket, buffer, req, ec);
        if (ec) return;
        http::response<http::string_body> res{http::status::too_many_requests, 11};
        res.set(http::field::content_type, "text/plain; charset=UTF-8");
        res.body() = "Too Many Requests (Buffer Full)";
        res.keep_alive(true);
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec) return;
      }
    });
  }
  ~TrivialServer() { thread_.join(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

void BM_TrivialBeastHandler(benchmark::State& state) {
  std::optional<TrivialServer> server(std::in_place);
  {
    Client client(server->port());
    for (auto _ : state) {
      if (client.exchange() != 429) state.SkipWithError("unexpected answer");
    }
  }
  server.reset();
  state.SetItemsProcessed(state.iterations());
}

void BM_NotifyEndpoint(benchmark::State& state) {
  qx::log::set_level(qx::log::Level::kError);  // a warning per refused request otherwise
  auto shutdown = qx::notify::make_shutdown_channel();
  qx::notify::NotificationQueue queue;
  for (int i = 0; i < 10; ++i) queue.send({});
  std::promise<uint16_t> bound;
  std::thread server([&] {
    qx::notify::serve_notify_endpoint(
        *shutdown, 0, [&] { return &queue; }, [&](uint16_t p) { bound.set_value(p); });
  });
  {
    Client client(bound.get_future().get());
    for (auto _ : state) {
      if (client.exchange() != 429) state.SkipWithError("unexpected answer");
    }
  }
  (void)shutdown->try_send({});  // the endpoint's stop; a full channel cannot happen here
  server.join();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TrivialBeastHandler)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NotifyEndpoint)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
