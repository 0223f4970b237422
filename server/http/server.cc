// The socket layer: the only translation unit of the server that includes Boost.Beast.
#include "server/http/server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/accept_backoff.h"
#include "platform/alarm_set.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "server/http/app.h"
#include "server/http/spare_thread.h"

namespace qx::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kWriteTimeout{60};
// How long a connection whose last request was refused unread reads on before it closes.
constexpr std::chrono::seconds kLinger{2};
// A blocking handler running longer than this has a spare thread run its I/O context beside it.
constexpr std::chrono::milliseconds kSlowHandler{1};
// With io_threads 0, one I/O thread per core up to this many: a connection then seldom shares
// its thread, whose handlers block it (twelve connections reading an hour of events, just under
// kSlowHandler each, on 8 threads of 15 cores: 10.5k reads/s; on 15: 13.4-14.0k).
constexpr unsigned kMaxIoThreads = 16;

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

// Each I/O thread runs an I/O context of its own, and a connection stays on the context that
// accepted it (the one with the fewest connections): a request then wakes one thread, which reads
// it, runs its handler and writes the answer. Blocking handlers run there too, so that a store
// that answers at once costs no hop between threads. So that a slow one does not hold up the
// other connections of its context, every blocking handler sets an alarm for kSlowHandler; when
// one goes off, the supervisor sends a spare thread to run each context whose every thread is in
// a handler and that has other connections (or accepts), until one of its threads is free again.
// While a handler is slow it looks again every kSlowHandler. At most the spares' number of
// handlers run on threads of the contexts at once; beyond that the handler pool takes them.
// Connections carry a strand, since a context may be run by a spare beside its own thread.
struct Server::Impl {
  // An I/O context and what the supervisor reads of it.
  struct Context {
    std::atomic<unsigned> connections{0};  // sessions on it
    std::atomic<int> free_runners{0};      // threads running it that are not in a handler
    unsigned pending = 0;                  // spares sent to it, not yet there; Guarded by spare_mu
    asio::io_context ioc;                  // its sessions use the counters above
    // Made with the context, so that the context's own descriptors (its epoll, wake-up and timer
    // descriptors) exist before a connection needs them: made then, while descriptors have run
    // out, they would fail with an exception in the accept loop.
    asio::steady_timer made_ready{ioc};
  };
  // A thread that runs contexts: an I/O thread (always its own), or a spare (one at a time).
  struct Runner {
    std::atomic<int64_t> entered{0};  // when it entered its blocking handler (now_ns()); 0: none
    std::atomic<int> context{-1};     // the context it runs; -1: none
  };

  Impl(const App& a, unsigned io_threads, std::unique_ptr<platform::AlarmSet> slow_alarms)
      : app(a),
        io_thread_count(io_threads),
        handler_thread_count(a.settings().handler_threads),
        runners(std::make_unique<Runner[]>(io_threads + a.settings().handler_threads)),
        alarms(std::move(slow_alarms)),
        contexts(make_contexts(io_threads)),
        acceptor(contexts[0]->ioc),
        signals(contexts[0]->ioc, SIGINT, SIGTERM),
        handlers(a.settings().handler_threads) {}

  static std::vector<std::unique_ptr<Context>> make_contexts(unsigned n) {
    std::vector<std::unique_ptr<Context>> out;
    for (unsigned i = 0; i < n; ++i) out.push_back(std::make_unique<Context>());
    return out;
  }

  const App& app;
  // Declared before the I/O contexts, so that they outlive the sessions that those destroy.
  std::atomic<bool> draining{false};
  std::atomic<int> in_flight{0};      // requests read and not yet answered
  std::atomic<int> pool_handlers{0};  // blocking handlers running, on any thread
  std::atomic<unsigned> lent{0};      // runners in a blocking handler
  std::atomic<unsigned> exited{0};    // runners done with the contexts
  std::atomic<bool> shutdown_started{false};
  Mutex mu;
  uint64_t next_id QX_GUARDED_BY(mu) = 0;
  std::map<uint64_t, std::weak_ptr<Connection>> connections QX_GUARDED_BY(mu);
  unsigned next_context = 0;  // where a tie between contexts is broken; accept loop only

  // Constant after construction
  const unsigned io_thread_count;
  const unsigned handler_thread_count;
  const std::unique_ptr<Runner[]> runners;  // I/O threads (runner i runs context i), then spares
  // One per runner, armed while it runs a blocking handler: wakes the supervisor when it is slow.
  const std::unique_ptr<platform::AlarmSet> alarms;

  Mutex spare_mu;
  CondVar spare_cv;  // spares wait for a context to run, or the end, here
  std::deque<unsigned> wanted QX_GUARDED_BY(spare_mu);  // contexts that a spare is to run
  bool stopping QX_GUARDED_BY(spare_mu) = false;

  const std::vector<std::unique_ptr<Context>> contexts;
  tcp::acceptor acceptor;  // on context 0, like the signals and the shut-down
  asio::signal_set signals;
  asio::thread_pool handlers;  // streamed bodies, and blocking handlers beyond the lent threads

  void supervise();
  // Sends spares to the contexts that need one; whether a handler is still slow.
  bool look_at_handlers();
  void spare(unsigned slot);
  // Runs a blocking handler on this runner.
  Response answer_here(Request& request);
  Context& least_loaded();

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(std::shared_ptr<Connection> conn, uint64_t id, Context& context);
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
    log::error(kHttpTarget, "Handler failed: {}", e.what());
  } catch (...) {
    log::error(kHttpTarget, "Handler failed");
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
      log::warn(kHttpTarget, "A streamed response was cut off: {}", chunk.error());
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

Server::Impl::Context& Server::Impl::least_loaded() {
  const unsigned n = io_thread_count;
  // The first context also accepts: that counts as one connection more, so that the thread of a
  // lone connection is not the one that needs a spare when its handler is slow.
  auto load = [&](unsigned i) { return contexts[i]->connections.load() + (i == 0 ? 1 : 0); };
  unsigned best = next_context % n;
  for (unsigned k = 1; k < n; ++k) {
    unsigned i = (next_context + k) % n;
    if (load(i) < load(best)) best = i;
  }
  next_context = best + 1;
  return *contexts[best];
}

asio::awaitable<void> Server::Impl::accept_loop() {
  platform::AcceptBackoff backoff;
  asio::steady_timer pause(contexts[0]->ioc);
  for (;;) {
    Context& context = least_loaded();
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(context.ioc), kTuple);
    if (ec) {
      if (draining || ec == asio::error::operation_aborted) co_return;
      auto failure = backoff.failed(platform::AcceptBackoff::Clock::now());
      if (failure.log && failure.unlogged > 0) {
        log::warn(kHttpTarget, "accept failed: {} ({} more since the last report)", ec.message(),
                  failure.unlogged);
      } else if (failure.log) {
        log::warn(kHttpTarget, "accept failed: {}", ec.message());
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
    ++context.connections;
    asio::co_spawn(conn->stream.get_executor(), session(conn, id, context), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::session(std::shared_ptr<Connection> conn, uint64_t id,
                                            Context& context) {
  struct Leave {
    std::atomic<unsigned>& n;
    ~Leave() { --n; }
  } leave{context.connections};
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
      if (unkept) log::error(kHttpTarget, "{}", parser.get().body().failure);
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
thread_local unsigned runner_slot = 0;  // of this runner
}  // namespace

Response Server::Impl::answer_here(Request& request) {
  const unsigned slot = runner_slot;
  Runner& me = runners[slot];
  Context& context = *contexts[static_cast<unsigned>(me.context.load())];
  ++pool_handlers;
  me.entered.store(now_ns());
  --context.free_runners;
  alarms->arm(slot, kSlowHandler);
  Response response = answer(request);
  alarms->disarm(slot);
  ++context.free_runners;
  me.entered.store(0);
  --pool_handlers;
  return response;
}

void Server::Impl::supervise() {
  bool slow = false;
  for (;;) {
    // While a handler is slow, look again every kSlowHandler: a spare that left may be needed
    // again without a new alarm.
    alarms->wait(slow ? std::optional<std::chrono::nanoseconds>(kSlowHandler) : std::nullopt);
    {
      MutexLock lock(spare_mu);
      if (stopping) return;
    }
    slow = look_at_handlers();
  }
}

bool Server::Impl::look_at_handlers() {
  const int64_t limit = now_ns() - std::chrono::nanoseconds(kSlowHandler).count();
  std::vector<bool> slow(contexts.size(), false);
  std::vector<unsigned> in_handlers(contexts.size(), 0);
  bool any = false;
  for (unsigned i = 0; i < io_thread_count + handler_thread_count; ++i) {
    const int64_t at = runners[i].entered.load();
    const int context = runners[i].context.load();
    if (at == 0 || context < 0) continue;
    ++in_handlers[static_cast<unsigned>(context)];
    if (at > limit) continue;
    slow[static_cast<unsigned>(context)] = true;
    any = true;
  }
  MutexLock lock(spare_mu);
  for (unsigned c = 0; c < contexts.size(); ++c) {
    Context& context = *contexts[c];
    if (!slow[c] || context.free_runners.load() + static_cast<int>(context.pending) > 0) continue;
    // A spare serves the context's other connections (and, on the first, the accepting): with
    // every connection in a handler there is nothing for it to do.
    if (c != 0 && context.connections.load() <= in_handlers[c]) continue;
    ++context.pending;
    wanted.push_back(c);
    spare_cv.notify_one();
  }
  return any;
}

void Server::Impl::spare(unsigned slot) {
  runner_slot = slot;
  Runner& me = runners[slot];
  MutexLock lock(spare_mu);
  for (;;) {
    spare_cv.wait(spare_mu, [&]() QX_REQUIRES(spare_mu) { return stopping || !wanted.empty(); });
    if (stopping) return;
    const unsigned c = wanted.front();
    wanted.pop_front();
    Context& context = *contexts[c];
    ++context.free_runners;
    --context.pending;
    me.context.store(static_cast<int>(c));
    lock.unlock();
    // Until another thread of the context is free (or the context has stopped): then this one
    // leaves, never the last free one.
    const bool left = run_as_spare(context.ioc, std::chrono::milliseconds(5), [&context] {
      int free = context.free_runners.load();
      return free >= 2 && context.free_runners.compare_exchange_strong(free, free - 1);
    });
    if (!left) --context.free_runners;
    me.context.store(-1);
    lock.lock();
  }
}

void Server::Impl::begin_shutdown() {
  if (shutdown_started.exchange(true)) return;
  asio::co_spawn(contexts[0]->ioc, shut_down(), asio::detached);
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
  asio::steady_timer timer(contexts[0]->ioc);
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
      log::warn(kHttpTarget, "Shutting down with {} requests still under way", in_flight.load());
    }
  }
  for_each_connection([](Connection& c) {
    beast::error_code e;  // cut off
    c.stream.socket().close(e);
  });
  for (auto& context : contexts) context->ioc.stop();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

Result<std::unique_ptr<Server>, std::string> Server::bind(const App& app) {
  const Settings& s = app.settings();
  unsigned threads = s.io_threads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxIoThreads);
  auto alarms = platform::AlarmSet::create(threads + s.handler_threads);
  if (!alarms) return Err("could not make the handler alarms: " + alarms.error());
  auto impl = std::make_unique<Impl>(app, threads, std::move(*alarms));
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
  asio::co_spawn(s.contexts[0]->ioc, s.accept_loop(), asio::detached);
  s.signals.async_wait([&s](const beast::error_code& ec, int) {
    if (!ec) s.begin_shutdown();
  });
  // A context without connections has no work of its own: it runs until the shut-down stops it.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& context : s.contexts) work.push_back(asio::make_work_guard(context->ioc));
  auto run_context = [&s](unsigned i) {
    runner_slot = i;
    s.runners[i].context.store(static_cast<int>(i));
    ++s.contexts[i]->free_runners;
    s.contexts[i]->ioc.run();
  };
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < s.io_thread_count; ++i) {
    threads.emplace_back([&s, run_context, i] {
      run_context(i);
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
  run_context(0);
  {
    MutexLock lock(s.spare_mu);
    s.stopping = true;
    s.spare_cv.notify_all();
  }
  s.alarms->interrupt();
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
  asio::post(s.contexts[0]->ioc, [&s] { s.begin_shutdown(); });
}

}  // namespace qx::server::http
