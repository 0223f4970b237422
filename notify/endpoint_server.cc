// The notify endpoint's HTTP side on Boost.Beast: one io thread reads requests asynchronously
// and hands each complete one to the endpoint's thread through a channel; the answer comes
// back to the io thread to be written.
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <thread>

#include "notify/endpoint.h"
#include "platform/channel.h"
#include "platform/log.h"

namespace qx::notify {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "qx_notify";
constexpr std::chrono::seconds kRequestTimeLimit{5};  // whole request, and idle keep-alive
constexpr size_t kMaxConnections = 64;
constexpr auto kPoll = std::chrono::milliseconds(100);

class Session;

// A complete request for the endpoint's thread: the body (cut), and where the answer goes.
struct PendingRequest {
  std::string body;
  std::shared_ptr<Session> session;
};

using RequestChannel = Channel<PendingRequest>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, RequestChannel& requests, std::atomic<size_t>& open)
      : stream_(std::move(socket)), requests_(requests), open_(open) {}
  ~Session() { --open_; }

  void start() { read_header(); }

  // Called from the endpoint's thread.
  void answer(EndpointAnswer a) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), a = std::move(a)]() mutable {
      self->write(std::move(a));
    });
  }

 private:
  void read_header() {
    parser_.emplace();
    parser_->body_limit(boost::none);  // the body is cut here, not refused
    body_.clear();
    stream_.expires_after(kRequestTimeLimit);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (!ec) self->on_header();
                            });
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
    stream_.expires_never();  // waiting for the endpoint's thread
    if (!requests_.send(PendingRequest{std::move(body_), shared_from_this()})) {
      write({503, "Service Unavailable"});
    }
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
  RequestChannel& requests_;
  std::atomic<size_t>& open_;
};

class HttpListener {
 public:
  // `requests` and `open` outlive the io context, whose end destroys the sessions left.
  HttpListener(asio::io_context& io, RequestChannel& requests, std::atomic<size_t>& open)
      : io_(io), acceptor_(io), requests_(requests), open_(open) {}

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
      if (!ec) {
        if (open_.load() >= kMaxConnections) {
          socket.close(ec);
        } else {
          ++open_;
          socket.set_option(tcp::no_delay(true), ec);
          std::make_shared<Session>(std::move(socket), requests_, open_)->start();
        }
      } else {
        log::error(kTarget, "HTTP server error: {}", ec.message());
      }
      accept();
    });
  }

  void close() {
    beast::error_code ec;
    acceptor_.close(ec);
  }

 private:
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  RequestChannel& requests_;
  std::atomic<size_t>& open_;
};

}  // namespace

void serve_notify_endpoint(ShutdownChannel& shutdown, uint16_t port,
                           const std::function<NotificationQueue*()>& queue,
                           const std::function<void(uint16_t)>& listening) {
  const std::string address = fmt::format("127.0.0.1:{}", port);
  log::info(kTarget, "Starting HTTP server thread on {}", address);
  RequestChannel requests;
  std::atomic<size_t> open{0};  // connections
  asio::io_context io(1);
  HttpListener listener(io, requests, open);
  auto bound = listener.bind(port);
  if (!bound) {
    log::error(kTarget, "Failed to start HTTP server: {}", bound.error());
    return;
  }
  listener.accept();
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&io] { io.run(); });
  if (listening) listening(*bound);

  for (;;) {
    if (auto r = shutdown.try_receive(); r || shutdown.closed()) {
      log::info(kTarget, "Shutdown signal received, stopping HTTP server thread");
      break;
    }
    auto next = requests.receive_for(kPoll);
    if (next.status != ReceiveStatus::kValue) continue;
    PendingRequest& request = *next.value;
    request.session->answer(handle_notify_body(request.body, queue()));
  }

  log::info(kTarget, "HTTP server thread stopped");
  requests.close();
  asio::post(io, [&listener] { listener.close(); });
  io.stop();
  io_thread.join();
  requests.drain();
}

void http_notify_server(ShutdownChannel& shutdown, uint16_t port) {
  serve_notify_endpoint(
      shutdown, port,
      [] {
        std::shared_ptr<NotificationQueue>* q = NOTIFICATION_QUEUE.get();
        return q == nullptr ? nullptr : q->get();
      },
      nullptr);
}

}  // namespace qx::notify
