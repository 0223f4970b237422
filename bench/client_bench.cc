// The REST client's cost over raw libcurl. A trivial responder in this process answers every
// request at once (200 with an empty body, or a fixed page of 5000 events), so the figures are
// the client's own work: building URLs, writing bodies, reading answers. Each client benchmark
// stands beside a raw loop on one kept-alive libcurl handle that sends the same pre-written
// bytes and discards the answer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/synthetic_events.h"
#include "client/rest_client.h"

namespace qx::client {
namespace {

// Sets the size of the fixture's event list, the item counts and the length that
// BM_GetEventsClient checks. The raw GET URL spells the same 5000 by hand, so change both
// together.
constexpr size_t kChunk = 5000;

// Answers HTTP/1.1 requests on 127.0.0.1 with one thread per connection; a GET whose path
// ends in "/events" gets `events_page`, everything else an empty 200.
class Responder {
 public:
  explicit Responder(std::string events_page) : page_(std::move(events_page)) {
    // The port stays zero in the zeroed address, so the kernel picks a free one and getsockname
    // reads it back. Listening begins before the acceptor thread exists, so a client may connect
    // as soon as the constructor returns and waits in the backlog.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // Shutting the listening socket down makes the blocked accept4 fail, which ends accept_loop. The
  // join must come before the loop over sessions_, because the acceptor thread appends to that
  // vector without a lock.
  ~Responder() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    for (auto& t : sessions_) t.detach();  // each ends when its client closes
  }
  uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      sessions_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string in;
    char buf[65536];
    const std::string empty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    // Head and body are joined once per connection, so answering costs only writes. The session
    // answers from these local strings, not from page_, on each request.
    const std::string page =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(page_.size()) + "\r\n\r\n" + page_;
    // One pass per request on a kept-alive connection. Bytes left in the buffer from the previous
    // pass are looked at before the socket is read again.
    for (;;) {
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return (void)::close(fd);
        in.append(buf, static_cast<size_t>(n));
      }
      size_t length = 0;
      const auto cl = in.find("Content-Length: ");
      // The position check keeps the same words inside a body from counting as a header. The 16
      // skips "Content-Length: ", and stoul stops at the carriage return. Without the header the
      // length stays 0.
      if (cl != std::string::npos && cl < head_end) length = std::stoul(in.substr(cl + 16));
      // The body must be drained before answering, or its rest would be parsed as the next
      // request. With head_end 100 and length 50, the request is complete at 154 bytes.
      while (in.size() < head_end + 4 + length) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return (void)::close(fd);
        in.append(buf, static_cast<size_t>(n));
      }
      // Searching from index 4 finds the space after a GET's target. "/events" may stand anywhere
      // in that target, so "?limit=5000" still matches, while a POST to the same path gets the
      // empty answer.
      const auto line_end = in.find(' ', 4);
      const bool get_events = in.compare(0, 4, "GET ") == 0 &&
                              in.substr(0, line_end).find("/events") != std::string::npos;
      const std::string& answer = get_events ? page : empty;
      // A write may take only part of a large page, so the loop continues from what was sent.
      for (size_t sent = 0; sent < answer.size();) {
        const ssize_t n = ::write(fd, answer.data() + sent, answer.size() - sent);
        if (n <= 0) return (void)::close(fd);
        sent += static_cast<size_t>(n);
      }
      in.erase(0, head_end + 4 + length);
    }
  }

  std::string page_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> sessions_;
};

struct Fixture {
  CurlGlobal curl;
  // 5000 events over one day lie 17.28 s apart.
  std::vector<models::Event> events = bench::window_events(kChunk);
  std::string events_json;
  std::string lock_dir;
  std::unique_ptr<Responder> responder;
  std::optional<RestClient> client;

  Fixture() {
    models::serialize_event_list(events, events_json);
    std::string pattern = (std::filesystem::temp_directory_path() / "qx-bench-XXXXXX").string();
    lock_dir = ::mkdtemp(pattern.data()) ? pattern : "/tmp";
    ::setenv("XDG_DATA_HOME", lock_dir.c_str(), 1);
    responder = std::make_unique<Responder>(events_json);
    auto made = RestClient::create("127.0.0.1", responder->port(), "qx-bench", "bench-key");
    if (made) client.emplace(std::move(*made));
  }
  ~Fixture() {
    // The client goes first so that its connections close while the responder still exists; the
    // sessions then read end of file and finish.
    client.reset();
    responder.reset();
    std::filesystem::remove_all(lock_dir);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(responder->port()) + path;
  }
};

// Built on first use and shared by the benchmarks, which call it before their timed loops so that
// setup is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The baseline: one kept-alive handle, the same headers, pre-written bytes, answer discarded.
void raw_loop(benchmark::State& state, const std::string& url, const std::string* body) {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  // An empty Expect header stops libcurl from waiting before a large body for a "100 Continue"
  // that Responder never sends.
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Authorization: Bearer bench-key");
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Returning less than the full size would abort the transfer. The plus sign turns the lambda
  // into a plain function pointer, which a variadic call needs.
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  if (body) {
    // Setting this makes the request a POST. libcurl does not copy the bytes, so the body must
    // outlive the loop.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  for (auto _ : state) {
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("raw transfer failed");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}

void BM_HeartbeatRaw(benchmark::State& state) {
  auto& f = fixture();
  const std::string body = f.events[0].serialize();
  raw_loop(state, f.url("/api/0/buckets/bench/heartbeat?pulsetime=60"), &body);
}
void BM_HeartbeatClient(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!f.client->heartbeat("bench", f.events[0], 60.0)) state.SkipWithError("heartbeat failed");
  }
}

void BM_InsertEventsRaw(benchmark::State& state) {
  auto& f = fixture();
  raw_loop(state, f.url("/api/0/buckets/bench/events"), &f.events_json);
  state.SetItemsProcessed(state.iterations() * kChunk);
}
void BM_InsertEventsClient(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!f.client->insert_events("bench", f.events)) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations() * kChunk);
}

void BM_GetEventsRaw(benchmark::State& state) {
  auto& f = fixture();
  raw_loop(state, f.url("/api/0/buckets/bench/events?limit=5000"), nullptr);
  state.SetItemsProcessed(state.iterations() * kChunk);
}
void BM_GetEventsClient(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto events = f.client->get_events("bench", std::nullopt, std::nullopt, kChunk);
    // The size check also catches an answer that parsed but held too few events.
    if (!events || events->size() != kChunk) state.SkipWithError("get_events failed");
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(state.iterations() * kChunk);
}

BENCHMARK(BM_HeartbeatRaw);
BENCHMARK(BM_HeartbeatClient);
BENCHMARK(BM_InsertEventsRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertEventsClient)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetEventsRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetEventsClient)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qx::client
