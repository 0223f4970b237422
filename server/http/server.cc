// The socket layer: the only translation unit of the server that includes Boost.Beast.
#include "server/http/server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "platform/accept_backoff.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "server/http/stand_in.h"

namespace qx::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kTarget = "qx_http";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kWriteTimeout{60};
// How long a connection whose last request was refused unread reads on before it closes.
constexpr std::chrono::seconds kLinger{2};
// A blocking handler running longer than this has a spare thread stand in for its I/O thread.
constexpr std::chrono::milliseconds kSlowHandler{1};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A request body read into a BodySpool: in memory, or in a temporary file once it is large.
// Writes to that file go to the page cache, so they are made on the I/O thread.
struct SpoolBody {
  struct value_type {
    BodySpool spool;
    std::string failure;  // why the body could not be kept
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) body_.spool.expect(*length);
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        auto r = body_.spool.append(std::string_view(static_cast<const char*>(b.data()), b.size()));
        if (!r) {
          body_.failure = std::move(r.error());
          ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
          return n;
        }
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

constexpr size_t kHeaderLimit = 64 * 1024;  // the request line and the header fields

// The status that answers a request the parser refused, or 0 when nobody is left to answer
// (the client closed or went quiet, or the failure is not the request's). The parser counts the
// request line within the header's limit; `unparsed` holds the bytes that it has not taken yet,
// which begin with the request line as long as that has no target.
int refusal_status(const beast::error_code& ec, const bhttp::request_header<>& header,
                   std::string_view unparsed) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return 0;
  switch (static_cast<bhttp::error>(ec.value())) {
    case bhttp::error::header_limit: {
      const bool line_ended = !header.target().empty() ||
                              unparsed.substr(0, kHeaderLimit).find('\n') != std::string_view::npos;
      return line_ended ? 431 : 414;
    }
    case bhttp::error::body_limit:
      return 413;
    case bhttp::error::bad_line_ending:
    case bhttp::error::bad_method:
    case bhttp::error::bad_target:
    case bhttp::error::bad_version:
    case bhttp::error::bad_field:
    case bhttp::error::bad_value:
    case bhttp::error::bad_content_length:
    case bhttp::error::bad_transfer_encoding:
    case bhttp::error::bad_chunk:
    case bhttp::error::bad_chunk_extension:
    case bhttp::error::bad_obs_fold:
    case bhttp::error::multiple_content_length:
      return 400;
    default:
      return 0;
  }
}

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool busy = false;  // Guarded by the connection's strand
};
}  // namespace

// Blocking handlers run on the I/O thread that read their request, which costs no hop between
// threads. So that a slow one does not hold up the other connections of the I/O context, a
// supervisor watches when each thread entered its handler: for every handler running longer than
// kSlowHandler, a spare thread (one per handler thread) runs the I/O context until it ends. At
// most the handler threads' number run this way at once; beyond that the handler pool takes
// them. The spares stay out of the I/O context when not needed: idle threads in it make every
// completion wake one of them.
struct Server::Impl {
  Impl(const App& a, unsigned io_threads)
      : app(a),
        acceptor(ioc),
        signals(ioc, SIGINT, SIGTERM),
        handlers(a.settings().handler_threads),
        io_thread_count(io_threads),
        handler_thread_count(a.settings().handler_threads),
        entered(
            std::make_unique<std::atomic<int64_t>[]>(io_threads + a.settings().handler_threads)) {}

  const App& app;
  // Declared before the I/O context, so that they outlive the sessions that it destroys.
  std::atomic<bool> draining{false};
  std::atomic<int> in_flight{0};      // requests read and not yet answered
  std::atomic<int> pool_handlers{0};  // blocking handlers running, on any thread
  std::atomic<unsigned> lent{0};      // threads of the I/O context in a blocking handler
  std::atomic<unsigned> exited{0};    // threads of the I/O context done with it
  std::atomic<bool> shutdown_started{false};
  Mutex mu;
  uint64_t next_id QX_GUARDED_BY(mu) = 0;
  std::map<uint64_t, std::weak_ptr<Connection>> connections QX_GUARDED_BY(mu);

  asio::io_context ioc;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  asio::thread_pool handlers;  // streamed bodies, and blocking handlers beyond the lent threads
  unsigned io_thread_count;
  unsigned handler_thread_count;
  // When each thread of the I/O context (I/O threads, then spares) entered its blocking handler
  // (now_ns()); 0 when it is in none.
  std::unique_ptr<std::atomic<int64_t>[]> entered;
  std::atomic<bool> supervisor_idle{false};
  Mutex spare_mu;
  CondVar spare_cv;       // spares wait for work or the end here
  CondVar supervisor_cv;  // the idle supervisor waits for a handler here
  unsigned wanted_spares QX_GUARDED_BY(spare_mu) = 0;
  unsigned active_spares QX_GUARDED_BY(spare_mu) = 0;
  bool stopping QX_GUARDED_BY(spare_mu) = false;
  // A handler began while the supervisor was idle.
  bool poked QX_GUARDED_BY(spare_mu) = false;

  void supervise();
  void spare(unsigned slot);
  // Runs a blocking handler on this thread of the I/O context.
  Response answer_here(Request& request);

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(std::shared_ptr<Connection> conn, uint64_t id);
  asio::awaitable<void> shut_down();
  // Answers a request with the framework's error response for `status` before it reaches the
  // routes, as the connection's last answer; whether it was sent.
  asio::awaitable<bool> refuse(beast::tcp_stream& stream, int status,
                               const bhttp::request_header<>& header);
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

Request to_request(bhttp::request<SpoolBody>&& msg) {
  Headers headers;
  for (const auto& field : msg) {
    headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  return Request(std::string(msg.method_string()), std::string(msg.target()), std::move(headers),
                 std::move(msg.body().spool).finish());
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
  // Large chunks: each one costs two hops between the connection and the handler pool.
  std::vector<char> buffer(1 << 20);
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

asio::awaitable<bool> Server::Impl::refuse(beast::tcp_stream& stream, int status,
                                           const bhttp::request_header<>& header) {
  Request request(std::string(header.method_string()), std::string(header.target()), {}, {});
  if (auto accept = header[bhttp::field::accept]; !accept.empty()) {
    request.headers().add("Accept", std::string(accept));
  }
  auto out =
      to_message(app.default_error(status, request), header.method() == bhttp::verb::head, false);
  stream.expires_after(kWriteTimeout);
  auto [wec, wn] = co_await bhttp::async_write(stream, out, kTuple);
  co_return !wec;
}

template <class F>
void Server::Impl::for_each_connection(F f) {
  MutexLock lock(mu);
  for (auto& [id, weak] : connections) {
    if (auto conn = weak.lock()) {
      asio::post(conn->stream.get_executor(), [conn, f] { f(*conn); });
    }
  }
}

asio::awaitable<void> Server::Impl::accept_loop() {
  platform::AcceptBackoff backoff;
  asio::steady_timer pause(ioc);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
    if (ec) {
      if (draining || ec == asio::error::operation_aborted) co_return;
      auto failure = backoff.failed(platform::AcceptBackoff::Clock::now());
      if (failure.log && failure.unlogged > 0) {
        log::warn(kTarget, "accept failed: {} ({} more since the last report)", ec.message(),
                  failure.unlogged);
      } else if (failure.log) {
        log::warn(kTarget, "accept failed: {}", ec.message());
      }
      pause.expires_after(failure.pause);
      co_await pause.async_wait(kTuple);
      continue;
    }
    backoff.succeeded();
    beast::error_code ignored;  // a socket that refuses the option still serves
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket));
    uint64_t id;
    {
      MutexLock lock(mu);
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
  bool linger = false;  // the last answer was sent before its request was read to its end
  for (;;) {
    conn->busy = false;
    if (draining) break;
    bhttp::request_parser<SpoolBody> parser;
    parser.get().body().spool = BodySpool(settings.spool_threshold);
    parser.header_limit(kHeaderLimit);
    // The limit depends on the Content-Type, so it is set once the header is read; until then
    // the parser must not judge the Content-Length itself.
    parser.body_limit(boost::none);
    stream.expires_after(settings.keep_alive);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    if (ec) {
      const std::string_view unparsed(static_cast<const char*>(buffer.data().data()),
                                      buffer.size());
      if (int status = refusal_status(ec, parser.get(), unparsed); status != 0) {
        linger = co_await refuse(stream, status, parser.get());
      }
      break;
    }
    conn->busy = true;
    ++in_flight;
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{in_flight};

    auto& header = parser.get();
    uint64_t limit = settings.limits.for_content_type(header[bhttp::field::content_type]);
    parser.body_limit(limit);
    // The status of an answer that ends the connection before the body is read to its end. A
    // transfer coding other than a final chunked one leaves the body's length unknown.
    int refusal = 0;
    if (!parser.chunked() && header.count(bhttp::field::transfer_encoding) != 0) {
      refusal = 400;
    } else if (parser.content_length() && *parser.content_length() > limit) {
      refusal = 413;
    }
    if (refusal == 0 && !parser.is_done() &&
        beast::iequals(header[bhttp::field::expect], "100-continue")) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
      stream.expires_after(kWriteTimeout);
      auto [wec, wn] = co_await bhttp::async_write(stream, cont, kTuple);
      if (wec) break;
    }
    while (refusal == 0 && !parser.is_done()) {
      stream.expires_after(settings.keep_alive);
      auto [rec, rn] = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
      if (!rec) continue;
      const bool unkept = !parser.get().body().failure.empty();
      if (unkept) log::error(kTarget, "{}", parser.get().body().failure);
      refusal = unkept ? 500 : refusal_status(rec, header, {});
      if (refusal == 0) break;
    }
    if (refusal != 0) {
      linger = co_await refuse(stream, refusal, header);
      break;
    }
    if (!parser.is_done()) break;  // the client went away

    auto message = parser.release();
    bool head = message.method() == bhttp::verb::head;
    bool keep_alive = message.keep_alive();
    Request request = to_request(std::move(message));
    app.run_request_hooks(request);
    Response response;
    const bool blocking = app.needs_handler_pool(request);
    if (blocking && lent.fetch_add(1) < handler_thread_count) {
      response = answer_here(request);
      --lent;
    } else if (blocking) {
      --lent;  // as many run on threads of the I/O context as there are spares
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
  // Closed with bytes unread, the socket would send a reset, which can destroy the answer
  // before the client reads it: what still comes is read and dropped for a while first.
  if (linger) stream.expires_after(kLinger);
  while (linger) {
    buffer.clear();
    auto [rec, rn] = co_await stream.async_read_some(buffer.prepare(64 * 1024), kTuple);
    linger = !rec;  // until the client's end, or kLinger is over
  }
  stream.socket().close(ignored);
  MutexLock lock(mu);
  connections.erase(id);
}

namespace {
thread_local std::atomic<int64_t>* entered_slot = nullptr;  // of this thread of the I/O context
}  // namespace

Response Server::Impl::answer_here(Request& request) {
  ++pool_handlers;
  entered_slot->store(now_ns());
  if (supervisor_idle.load()) {
    MutexLock lock(spare_mu);
    poked = true;
    supervisor_cv.notify_one();
  }
  Response response = answer(request);
  entered_slot->store(0);
  --pool_handlers;
  return response;
}

void Server::Impl::supervise() {
  const unsigned slots = io_thread_count + handler_thread_count;
  MutexLock lock(spare_mu);
  while (!stopping) {
    lock.unlock();
    unsigned slow = 0;
    bool any = false;
    const int64_t limit = now_ns() - std::chrono::nanoseconds(kSlowHandler).count();
    for (unsigned i = 0; i < slots; ++i) {
      int64_t at = entered[i].load();
      any = any || at != 0;
      if (at != 0 && at < limit) ++slow;
    }
    lock.lock();
    if (unsigned wanted = std::min(slow, handler_thread_count); wanted != wanted_spares) {
      wanted_spares = wanted;
      spare_cv.notify_all();
    }
    if (any) {
      supervisor_cv.wait_for(spare_mu, kSlowHandler);
      continue;
    }
    // Nothing runs: wait for the next handler, which wakes the supervisor when it sees it idle.
    // The slots are read again after the flag is set, so that a handler entered meanwhile is
    // not missed.
    supervisor_idle = true;
    lock.unlock();
    for (unsigned i = 0; i < slots && !any; ++i) any = entered[i].load() != 0;
    lock.lock();
    if (!any) {
      supervisor_cv.wait_for(spare_mu, std::chrono::milliseconds(200),
                             [&]() QX_REQUIRES(spare_mu) { return poked || stopping; });
    }
    poked = false;
    supervisor_idle = false;
  }
}

void Server::Impl::spare(unsigned slot) {
  entered_slot = &entered[slot];
  MutexLock lock(spare_mu);
  for (;;) {
    spare_cv.wait(spare_mu, [&]() QX_REQUIRES(spare_mu) {
      return stopping || active_spares < wanted_spares;
    });
    if (stopping) return;
    ++active_spares;
    lock.unlock();
    stand_in(ioc, std::chrono::milliseconds(5), [this]() QX_EXCLUDES(spare_mu) {
      MutexLock held(spare_mu);
      return stopping || active_spares > wanted_spares;
    });
    lock.lock();
    --active_spares;
  }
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
  // A connection may have closed its socket already and not yet left the set: cancelling it
  // then fails, which is no error here.
  auto cancel_idle = [](Connection& c) {
    beast::error_code e;
    if (!c.busy) c.stream.socket().cancel(e);
  };
  for_each_connection(cancel_idle);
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
    for_each_connection(cancel_idle);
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
  for (unsigned i = 1; i < s.io_thread_count; ++i) {
    threads.emplace_back([&s, i] {
      entered_slot = &s.entered[i];
      s.ioc.run();
      ++s.exited;
    });
  }
  for (unsigned i = 0; i < s.handler_thread_count; ++i) {
    threads.emplace_back([&s, i] {
      s.spare(s.io_thread_count + i);
      ++s.exited;
    });
  }
  std::thread supervisor([&s] { s.supervise(); });
  entered_slot = &s.entered[0];
  s.ioc.run();
  {
    MutexLock lock(s.spare_mu);
    s.stopping = true;
    s.spare_cv.notify_all();
    s.supervisor_cv.notify_all();
  }
  supervisor.join();
  // A thread still in a handler does not come back: it is left behind (see run()).
  const unsigned others = static_cast<unsigned>(threads.size());
  while (s.exited < others && s.exited + s.lent < others) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (s.exited < others || s.pool_handlers > 0) {
    for (auto& t : threads) t.detach();
    return false;
  }
  for (auto& t : threads) t.join();
  s.handlers.join();
  return true;
}

void Server::stop() {
  Impl& s = *impl_;
  asio::post(s.ioc, [&s] { s.begin_shutdown(); });
}

}  // namespace qx::server::http
