// The baseline server of the HTTP benchmarks: a trivial Boost.Beast server that answers every
// request with the same fixed bytes (the body read from a file, the headers qx-server sends with
// its info route), with keep-alive. Usage:
//   qx_trivial_http <port> <body-file> [io-threads]
// io-threads 1 is the one-thread server: one io_context hinted for a single thread, run by the
// main thread, sessions without strands. N > 1 runs the io_context on N threads, each session
// on its own strand, as qx-server lays out its I/O threads (default: one per core, at most 8).
// Runs until SIGINT or SIGTERM.
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> session(tcp::socket socket, const std::string& body) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    stream.expires_after(std::chrono::seconds(5));
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, kTuple);
    if (ec) break;
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
    res.set(bhttp::field::content_type, "application/json");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "SAMEORIGIN");
    res.set("Permissions-Policy", "interest-cohort=()");
    res.body() = body;
    res.content_length(body.size());
    res.keep_alive(req.keep_alive());
    auto [wec, wn] = co_await bhttp::async_write(stream, res, kTuple);
    if (wec || !req.keep_alive()) break;
  }
  beast::error_code ignored;  // the peer may be gone
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(asio::io_context& ioc, tcp::acceptor& acceptor,
                                  const std::string& body, bool strands) {
  for (;;) {
    tcp::socket socket(ioc);
    if (strands) {
      auto [ec, accepted] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
      if (ec) co_return;
      socket = std::move(accepted);
    } else {
      auto [ec, accepted] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      socket = std::move(accepted);
    }
    socket.set_option(tcp::no_delay(true));
    auto executor = socket.get_executor();
    asio::co_spawn(executor, session(std::move(socket), body), asio::detached);
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  std::ifstream in(argv[2], std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned threads = argc > 3 ? static_cast<unsigned>(std::max(std::stoi(argv[3]), 1))
                              : std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  asio::io_context ioc(static_cast<int>(threads));
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), port});
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code&, int) { ioc.stop(); });
  asio::co_spawn(ioc, accept_loop(ioc, acceptor, body, threads > 1), asio::detached);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 0;
}
