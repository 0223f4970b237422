// The notify endpoint's HTTP side on Boost.Beast: the endpoint's thread runs the io context
// itself, reading requests asynchronously and handling each complete one as it arrives, one at
// a time, in arrival order. No second thread: a hand-off to one and back cost two wake-ups per
// request, more than the whole handling.
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <memory>

#include "notify/endpoint.h"
#include "notify/logging.h"
#include "platform/accept_backoff.h"
#include "platform/log.h"

namespace qx::notify {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds kRequestTimeLimit{5};  // whole request, and idle keep-alive
constexpr size_t kMaxConnections = 64;
constexpr auto kPoll = std::chrono::milliseconds(100);

// The answer to the body of a complete request (cut at kMaxNotifyBody).
using Handler = std::function<EndpointAnswer(std::string_view)>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Handler& handle, std::atomic<size_t>& open)
      : stream_(std::move(socket)), handle_(handle), open_(open) {}
  ~Session() { --open_; }

  void start() { read_header(); }

 private:
  void read_header() {
    parser_.emplace();
    parser_->body_limit(boost::none);  // the body is cut here, not refused
    body_.clear();
    stream_.expires_after(kRequestTimeLimit);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (!ec) return self->on_header();
                              if (unreadable(ec)) self->write({400, "Bad Request"});
                            });
  }

  // Whether the header read failed on the request itself (not on the client's going away or
  // going quiet): it is answered, and the connection closed.
  static bool unreadable(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
  }

  void on_header() {
    const auto& req = parser_->get();
    auto host = req.find(http::field::host);
    if (host == req.end() || !local_host_header(host->value())) {
      return write({400, "Host header is invalid"});
    }
    if (auto origin = req.find(http::field::origin);
        origin != req.end() && web_origin(origin->value())) {
      return write({403, "Forbidden"});
    }
    if (req.method() != http::verb::post || target_path(req.target()) != "/notify") {
      return write({404, "Not Found"});
    }
    body_.resize(kMaxNotifyBody);
    read_body();
  }

  void read_body() {
    if (parser_->is_done()) return on_body();
    auto& b = parser_->get().body();
    b.data = body_.data() + received_;
    b.size = kMaxNotifyBody - received_;
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->received_ = kMaxNotifyBody - self->parser_->get().body().size;
                       if (ec == http::error::need_buffer) ec = {};
                       if (ec) return;  // dropped with its connection
                       if (self->received_ >= kMaxNotifyBody) return self->on_body();
                       self->read_body();
                     });
  }

  void on_body() {
    body_.resize(received_);
    write(handle_(body_));
  }

  void write(EndpointAnswer a) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(a.status);
    res->set(http::field::content_type, "text/plain; charset=UTF-8");
    res->body() = std::move(a.body);
    // A request whose body was not read whole leaves bytes that are not a request.
    bool keep = parser_->get().keep_alive() && parser_->is_done();
    res->keep_alive(keep);
    res->prepare_payload();
    stream_.expires_after(kRequestTimeLimit);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
                        if (ec || !keep) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                          return;
                        }
                        self->received_ = 0;
                        self->read_header();
                      });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::string body_;
  size_t received_ = 0;
  const Handler& handle_;
  std::atomic<size_t>& open_;
};

class HttpListener {
 public:
  // `handle` and `open` outlive the io context, whose end destroys the sessions left.
  HttpListener(asio::io_context& io, const Handler& handle, std::atomic<size_t>& open)
      : io_(io), acceptor_(io), pause_(io), handle_(handle), open_(open) {}

  Result<uint16_t, std::string> bind(uint16_t port) {
    beast::error_code ec;
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Err(ec.message());
    return acceptor_.local_endpoint().port();
  }

  void accept() {
    acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) return pause_after(ec);
      backoff_.succeeded();
      if (open_.load() >= kMaxConnections) {
        socket.close(ec);
      } else {
        ++open_;
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(socket), handle_, open_)->start();
      }
      accept();
    });
  }

  // A failed accept comes back at once while the connection waits (out of descriptors): the
  // next one waits a while.
  void pause_after(const beast::error_code& ec) {
    auto failure = backoff_.failed(platform::AcceptBackoff::Clock::now());
    if (failure.log) log::error(kNotifyTarget, "HTTP server error: {}", ec.message());
    pause_.expires_after(failure.pause);
    pause_.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec) accept();
    });
  }

  void close() {
    beast::error_code ec;
    acceptor_.close(ec);
    pause_.cancel();
  }

 private:
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  platform::AcceptBackoff backoff_;
  const Handler& handle_;
  std::atomic<size_t>& open_;
};

}  // namespace

void serve_notify_endpoint(ShutdownChannel& shutdown, uint16_t port,
                           const std::function<NotificationQueue*()>& queue,
                           const std::function<void(uint16_t)>& listening) {
  const std::string address = fmt::format("127.0.0.1:{}", port);
  log::info(kNotifyTarget, "Starting HTTP server thread on {}", address);
  const Handler handle = [&queue](std::string_view body) {
    return handle_notify_body(body, queue());
  };
  std::atomic<size_t> open{0};  // connections
  asio::io_context io(1);
  HttpListener listener(io, handle, open);
  auto bound = listener.bind(port);
  if (!bound) {
    log::error(kNotifyTarget, "Failed to start HTTP server: {}", bound.error());
    return;
  }
  listener.accept();
  auto work = asio::make_work_guard(io);
  if (listening) listening(*bound);

  for (;;) {
    if (auto r = shutdown.try_receive(); r || shutdown.closed()) {
      log::info(kNotifyTarget, "Shutdown signal received, stopping HTTP server thread");
      break;
    }
    io.run_for(kPoll);  // the requests that arrive meanwhile, then a look at the channel
  }

  log::info(kNotifyTarget, "HTTP server thread stopped");
  listener.close();
}

void http_notify_server(ShutdownChannel& shutdown, uint16_t port) {
  serve_notify_endpoint(
      shutdown, port,
      [] {
        std::shared_ptr<NotificationQueue>* q = notification_queue.get();
        return q == nullptr ? nullptr : q->get();
      },
      nullptr);
}

}  // namespace qx::notify
