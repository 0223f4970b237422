// The socket layer: the only translation unit of the server that includes Boost.Beast.
#include "server/http/server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log.h"

namespace qx::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kTarget = "qx_http";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kWriteTimeout{60};

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool busy = false;  // Guarded by the connection's strand
};
}  // namespace

struct Server::Impl {
  Impl(const App& a, unsigned io_threads)
      : app(a),
        acceptor(ioc),
        signals(ioc, SIGINT, SIGTERM),
        handlers(a.settings().handler_threads),
        io_thread_count(io_threads) {}

  const App& app;
  // Declared before the I/O context, so that they outlive the sessions that it destroys.
  std::atomic<bool> draining{false};
  std::atomic<int> in_flight{0};      // requests read and not yet answered
  std::atomic<int> pool_handlers{0};  // handlers running on the handler pool
  std::atomic<bool> shutdown_started{false};
  std::mutex mu;
  uint64_t next_id = 0;                                       // Guarded by mu
  std::map<uint64_t, std::weak_ptr<Connection>> connections;  // Guarded by mu

  asio::io_context ioc;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  asio::thread_pool handlers;
  unsigned io_thread_count;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(std::shared_ptr<Connection> conn, uint64_t id);
  asio::awaitable<void> shut_down();
  // Sends a response whose body comes from its stream, read on the handler pool; false when
  // the connection cannot go on.
  asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, Response response,
                                       bool keep_alive);
  void begin_shutdown();
  template <class F>
  void for_each_connection(F f);
  Response answer(Request& request);
};

namespace {

Request to_request(bhttp::request<bhttp::string_body>&& msg) {
  Headers headers;
  for (const auto& field : msg) {
    headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  return Request(std::string(msg.method_string()), std::string(msg.target()), std::move(headers),
                 std::move(msg.body()));
}

bhttp::response<bhttp::string_body> to_message(Response&& res, bool head, bool keep_alive) {
  bhttp::response<bhttp::string_body> out;
  out.result(static_cast<unsigned>(res.status));
  out.version(11);
  for (auto& [name, value] : res.headers.fields()) out.insert(name, value);
  if (!status_allows_body(res.status)) {
    out.erase(bhttp::field::content_length);
  } else if (head) {
    out.content_length(res.body.size());
  } else {
    out.body() = std::move(res.body);
    out.content_length(out.body().size());
  }
  out.keep_alive(keep_alive);
  return out;
}

}  // namespace

Response Server::Impl::answer(Request& request) {
  try {
    return app.respond(request);
  } catch (const std::exception& e) {
    log::error(kTarget, "Handler failed: {}", e.what());
  } catch (...) {
    log::error(kTarget, "Handler failed");
  }
  return app.default_error(500, request);
}

asio::awaitable<bool> Server::Impl::write_streamed(beast::tcp_stream& stream, Response response,
                                                   bool keep_alive) {
  bhttp::response<bhttp::empty_body> header;
  header.result(static_cast<unsigned>(response.status));
  header.version(11);
  for (auto& [name, value] : response.headers.fields()) header.insert(name, value);
  header.erase(bhttp::field::content_length);
  header.chunked(true);
  header.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::empty_body> serializer(header);
  stream.expires_after(kWriteTimeout);
  auto [hec, hn] = co_await bhttp::async_write_header(stream, serializer, kTuple);
  if (hec) co_return false;
  std::vector<char> buffer(64 * 1024);
  std::shared_ptr<BodyStream> body = std::move(response.stream);
  for (;;) {
    ++pool_handlers;
    auto chunk = co_await asio::co_spawn(
        handlers.get_executor(),
        [&]() -> asio::awaitable<Result<size_t, std::string>> {
          auto r = body->read(buffer.data(), buffer.size());
          --pool_handlers;
          co_return r;
        },
        asio::use_awaitable);
    if (!chunk) {
      log::warn(kTarget, "A streamed response was cut off: {}", chunk.error());
      co_return false;  // without the last chunk the client sees the body is incomplete
    }
    stream.expires_after(kWriteTimeout);
    if (*chunk == 0) {
      auto [lec, ln] = co_await asio::async_write(stream, bhttp::make_chunk_last(), kTuple);
      co_return !lec;
    }
    auto [cec, cn] = co_await asio::async_write(
        stream, bhttp::make_chunk(asio::buffer(buffer.data(), *chunk)), kTuple);
    if (cec) co_return false;
  }
}

template <class F>
void Server::Impl::for_each_connection(F f) {
  std::lock_guard lock(mu);
  for (auto& [id, weak] : connections) {
    if (auto conn = weak.lock()) {
      asio::post(conn->stream.get_executor(), [conn, f] { f(*conn); });
    }
  }
}

asio::awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
    if (ec) {
      if (draining || ec == asio::error::operation_aborted) co_return;
      log::debug(kTarget, "accept failed: {}", ec.message());
      continue;
    }
    beast::error_code ignored;  // a socket that refuses the option still serves
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket));
    uint64_t id;
    {
      std::lock_guard lock(mu);
      id = next_id++;
      connections.emplace(id, conn);
    }
    asio::co_spawn(conn->stream.get_executor(), session(conn, id), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::session(std::shared_ptr<Connection> conn, uint64_t id) {
  auto& stream = conn->stream;
  const Settings& settings = app.settings();
  // Each read asks for the buffer's free capacity (at least 512 bytes): without room reserved,
  // a body of 500 KB arrives in a thousand reads, each a wake-up of another thread.
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  for (;;) {
    conn->busy = false;
    if (draining) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    // The limit depends on the Content-Type, so it is set once the header is read; until then
    // the parser must not judge the Content-Length itself.
    parser.body_limit(boost::none);
    stream.expires_after(settings.keep_alive);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    if (ec) break;
    conn->busy = true;
    ++in_flight;
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{in_flight};

    auto& header = parser.get();
    uint64_t limit = settings.limits.for_content_type(header[bhttp::field::content_type]);
    parser.body_limit(limit);
    bool over_limit = parser.content_length() && *parser.content_length() > limit;
    if (!over_limit && !parser.is_done() &&
        beast::iequals(header[bhttp::field::expect], "100-continue")) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
      stream.expires_after(kWriteTimeout);
      auto [wec, wn] = co_await bhttp::async_write(stream, cont, kTuple);
      if (wec) break;
    }
    while (!over_limit && !parser.is_done()) {
      stream.expires_after(settings.keep_alive);
      auto [rec, rn] = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
      if (rec == bhttp::error::body_limit) {
        over_limit = true;
      } else if (rec) {
        ec = rec;
        break;
      }
    }
    if (ec) break;

    if (over_limit) {
      // The body stays unread, so the connection cannot be kept.
      Request request(std::string(header.method_string()), std::string(header.target()), {}, {});
      if (auto accept = header[bhttp::field::accept]; !accept.empty()) {
        request.headers().add("Accept", std::string(accept));
      }
      auto out = to_message(app.default_error(413, request), false, false);
      stream.expires_after(kWriteTimeout);
      co_await bhttp::async_write(stream, out, kTuple);
      break;
    }

    auto message = parser.release();
    bool head = message.method() == bhttp::verb::head;
    bool keep_alive = message.keep_alive();
    Request request = to_request(std::move(message));
    app.run_request_hooks(request);
    Response response;
    if (app.needs_handler_pool(request)) {
      ++pool_handlers;
      response = co_await asio::co_spawn(
          handlers.get_executor(),
          [this, &request]() -> asio::awaitable<Response> {
            Response r = answer(request);
            --pool_handlers;
            co_return r;
          },
          asio::use_awaitable);
    } else {
      response = answer(request);
    }
    keep_alive = keep_alive && !draining;
    if (response.stream && status_allows_body(response.status) && !head) {
      if (!co_await write_streamed(stream, std::move(response), keep_alive) || !keep_alive) break;
      continue;
    }
    auto out = to_message(std::move(response), head, keep_alive);
    stream.expires_after(kWriteTimeout);
    auto [wec, wn] = co_await bhttp::async_write(stream, out, kTuple);
    if (wec || !keep_alive) break;
  }
  beast::error_code ignored;  // the peer may be gone already
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
  std::lock_guard lock(mu);
  connections.erase(id);
}

void Server::Impl::begin_shutdown() {
  if (shutdown_started.exchange(true)) return;
  asio::co_spawn(ioc, shut_down(), asio::detached);
}

asio::awaitable<void> Server::Impl::shut_down() {
  draining = true;
  beast::error_code ignored;  // closing a closed acceptor is harmless
  acceptor.close(ignored);
  signals.cancel(ignored);
  for_each_connection([](Connection& c) {
    if (!c.busy) c.stream.socket().cancel();
  });
  asio::steady_timer timer(ioc);
  auto wait_until_idle = [&](std::chrono::milliseconds limit) -> asio::awaitable<bool> {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (in_flight == 0) co_return true;
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(kTuple);
    }
    co_return in_flight == 0;
  };
  if (!co_await wait_until_idle(app.settings().grace)) {
    // Told to close: idle connections go, the others close after their reply.
    for_each_connection([](Connection& c) {
      if (!c.busy) c.stream.socket().cancel();
    });
    if (!co_await wait_until_idle(app.settings().mercy)) {
      log::warn(kTarget, "Shutting down with {} requests still under way", in_flight.load());
    }
  }
  for_each_connection([](Connection& c) {
    beast::error_code e;  // cut off
    c.stream.socket().close(e);
  });
  ioc.stop();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

Result<std::unique_ptr<Server>, std::string> Server::bind(const App& app) {
  const Settings& s = app.settings();
  unsigned threads = s.io_threads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  auto impl = std::make_unique<Impl>(app, threads);
  beast::error_code ec;
  auto address = asio::ip::make_address(s.address, ec);
  if (ec) return Err("invalid listen address '" + s.address + "': " + ec.message());
  tcp::endpoint endpoint(address, s.port);
  std::string where = s.address + ":" + std::to_string(s.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err("could not listen on " + where + ": " + ec.message());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const {
  beast::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

bool Server::run() {
  Impl& s = *impl_;
  asio::co_spawn(s.ioc, s.accept_loop(), asio::detached);
  s.signals.async_wait([&s](const beast::error_code& ec, int) {
    if (!ec) s.begin_shutdown();
  });
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < s.io_thread_count; ++i) threads.emplace_back([&s] { s.ioc.run(); });
  s.ioc.run();
  for (auto& t : threads) t.join();
  if (s.pool_handlers > 0) return false;
  s.handlers.join();
  return true;
}

void Server::stop() {
  Impl& s = *impl_;
  asio::post(s.ioc, [&s] { s.begin_shutdown(); });
}

}  // namespace qx::server::http
