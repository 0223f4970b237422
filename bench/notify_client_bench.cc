// The notifier's REST client against raw libcurl calls (a fresh easy handle each, the same
// request bytes) on a trivial local responder, for an info request and a query with a 20 KB
// answer; and 100,000 log records through the notifier's outputs against fwrite of the same
// lines.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/raw_curl.h"
#include "client/transfer.h"
#include "models/json/reader.h"
#include "notify/client/notify_client.h"
#include "notify/logging.h"
#include "platform/log.h"

namespace {

namespace fs = std::filesystem;
using qx::notify::client::NotifyClient;

const std::string kInfo =
    R"({"hostname":"bench","version":"v0.1.0","testing":false,"device_id":"d-1","profile":"default"})";

// A JSON array of about 20 KB: category results as a query gives them.
std::string query_answer() {
  std::string out = "[{\"cats\":[";
  // The size is tested before each entry is added, so the text passes 20,000 bytes by less than
  // one entry before the closing part. Entry 3, for example, has the duration 21.5.
  for (int i = 0; out.size() < 20'000; ++i) {
    if (i > 0) out += ',';
    out += "{\"id\":null,\"timestamp\":\"2024-05-01T09:00:00Z\",\"duration\":" +
           std::to_string(i * 7) + ".5,\"data\":{\"$category\":[\"Work\",\"Code " +
           std::to_string(i) + "\"]}}";
  }
  out += "],\"total\":12345.5}]";
  return out;
}

// Answers every request on 127.0.0.1 with 200 and a canned body by path, one connection at a
// time; the connection is served until the client closes it.
class Responder {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
  // thread starts last, once the listening socket and the port are set.
  Responder() : query_(query_answer()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::perror("responder");
      ::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag is set first, then the shutdown wakes a blocked accept4 so that
  // the loop sees the flag. The socket is closed only after the join, so its number can't be
  // reused while the thread still accepts on it. The join also waits for a connection being
  // served, which ends when its client closes it.
  ~Responder() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  const std::string& query_body() const { return query_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept goes back to the loop condition, which is how the thread leaves after the
      // shutdown.
      if (c < 0) continue;
      // Without Nagle's algorithm small answers go out at once, so its delay doesn't enter the
      // measured times.
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connection(c);
      ::close(c);
    }
  }

  // Serves requests on one connection until a read or write fails or the peer closes. Bytes read
  // past the end of one request stay in the buffer for the next.
  void connection(int c) {
    std::string in;
    char buf[65536];
    while (true) {
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      size_t length = 0;
      // Only a match inside the headers counts, not one in the body. The 16 skips the header name,
      // colon and space, and stoul stops at the line end. Without the header the length stays 0,
      // as for a request with no body.
      if (auto at = in.find("Content-Length: "); at != std::string::npos && at < head_end) {
        length = std::stoul(in.substr(at + 16));
      }
      // The 4 is the blank-line separator. With headers ending at offset 100 and a body of 50
      // bytes, the request is complete at 154 bytes, and the same 154 are erased after the answer.
      while (in.size() < head_end + 4 + length) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      // The method alone picks the answer: a POST gets the query result, anything else the info
      // object.
      const std::string& body = in.compare(0, 4, "POST") == 0 ? query_ : kInfo;
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
      // Headers and body go out in one write; a short write ends the connection, since the client
      // could no longer find the message boundary.
      if (::write(c, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return;
      in.erase(0, head_end + 4 + length);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::string query_;
  // Atomic because the destructor sets it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Responder& responder() {
  static Responder r;
  return r;
}

// The lock folder of the client goes to a temporary folder.
const NotifyClient& client() {
  // Statics are destroyed in reverse order of construction. The curl state comes first, the
  // responder starts during create's arguments, and the client is finished last, so the client
  // goes before the responder joins its thread, and curl's global state goes after both.
  static const NotifyClient c = [] {
    static qx::client::CurlGlobal curl;
    fs::path dir = fs::temp_directory_path() / ("qx-notify-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    auto made = NotifyClient::create(responder().port(), "qx-notify-bench");
    if (!made) {
      ::fprintf(stderr, "client: %s\n", made.error().message.c_str());
      ::exit(1);
    }
    return std::move(*made);
  }();
  return c;
}

const std::string kQueryText =
    "events = flood(query_bucket(find_bucket(\"qx-watcher-window_bench\")));\n"
    "events = categorize(events, [[[\"Work\"], {\"type\": \"regex\", \"regex\": \"code\", "
    "\"ignore_case\": false}]]);\nRETURN = sum_durations(events);";

// The bytes the client sends for kQueryText over one day.
std::string raw_query_body() {
  // Written out by hand from kQueryText: each of its three lines is one string of the "query"
  // array, without the newline. A change to that text or to the period in BM_Query20K_NotifyClient
  // must be made here too, or the two benchmarks send different requests.
  std::string body =
      "{\"query\":[\"events = flood(query_bucket(find_bucket(\\\"qx-watcher-window_bench\\\")));\","
      "\"events = categorize(events, [[[\\\"Work\\\"], {\\\"type\\\": \\\"regex\\\", "
      "\\\"regex\\\": \\\"code\\\", \\\"ignore_case\\\": false}]]);\",\"RETURN = "
      "sum_durations(events);\"],\"timeperiods\":[\"2024-05-01T00:00:00+00:00/"
      "2024-05-02T00:00:00+00:00\"]}";
  return body;
}

void BM_GetInfo_NotifyClient(benchmark::State& state) {
  const auto& c = client();
  for (auto _ : state) {
    auto info = c.get_info();
    if (!info) state.SkipWithError("get_info failed");
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_GetInfo_NotifyClient);

void BM_GetInfo_RawCurl(benchmark::State& state) {
  // Called for its side effects: it sets up curl's global state and starts the responder before
  // the first raw call.
  client();
  std::string url = "http://127.0.0.1:" + std::to_string(responder().port()) + "/api/0/info";
  for (auto _ : state) {
    std::string answer;
    if (qx::bench::raw_call(url, nullptr, answer) != 200) ::abort();
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_GetInfo_RawCurl);

void BM_Query20K_NotifyClient(benchmark::State& state) {
  const auto& c = client();
  // One day, from 2024-05-01 to 2024-05-02 UTC in nanoseconds, matching "timeperiods" in
  // raw_query_body.
  std::vector<qx::notify::client::Period> periods = {
      {qx::models::Instant::from_unix_nanos(1'714'521'600'000'000'000),
       qx::models::Instant::from_unix_nanos(1'714'608'000'000'000'000)}};
  for (auto _ : state) {
    auto result = c.query(kQueryText, periods);
    if (!result) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(result);
  }
  // Counts the answer's body only, leaving out headers and the request, as the raw variant does,
  // so the rates compare directly.
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * responder().query_body().size()));
}
BENCHMARK(BM_Query20K_NotifyClient);

// The raw exchange alone (arg 0), or with the answer decoded into the generic values that
// the client's query returns (arg 1): what the client adds beyond the transfer.
void BM_Query20K_RawCurl(benchmark::State& state) {
  const bool decode = state.range(0) != 0;
  client();
  std::string url = "http://127.0.0.1:" + std::to_string(responder().port()) + "/api/0/query";
  std::string body = raw_query_body();
  for (auto _ : state) {
    std::string answer;
    if (qx::bench::raw_call(url, &body, answer) != 200) ::abort();
    benchmark::DoNotOptimize(answer);
    // With arg 0 the iteration ends here, so the difference between the two args is the cost of
    // decoding.
    if (!decode) continue;
    auto values = qx::models::json::read_document<std::vector<qx::models::Json>>(
        answer, [](qx::models::json::Reader& r, std::vector<qx::models::Json>& out) {
          return qx::models::json::read_list(
              r, out,
              [](qx::models::json::Reader& r, qx::models::Json& v) { return r.read_value(v); });
        });
    if (!values) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * responder().query_body().size()));
}
BENCHMARK(BM_Query20K_RawCurl)->Arg(0)->Arg(1);

constexpr int kRecords = 100'000;

// 100,000 records through the installed outputs (file, and standard error sent to /dev/null).
void BM_LogRecords_NotifyOutputs(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("qx-notify-bench-log-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  // Keeps the real standard error, so that it can be put back after the loop; otherwise later
  // output of the process would be lost to /dev/null.
  int saved = ::dup(STDERR_FILENO);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDERR_FILENO);
  {
    // The inner scope ends the logging object while standard error still points at /dev/null and
    // before the folder is removed.
    auto logging = qx::notify::setup_logging(false);
    if (!logging) ::abort();
    for (auto _ : state) {
      for (int i = 0; i < kRecords; ++i) {
        qx::log::info("qx_notify", "Check-in sent: {} minutes active, {} categories", i, 7);
      }
    }
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(null);
  // One iteration writes all the records, so the item rate is records per second, as in
  // BM_LogRecords_Fwrite.
  state.SetItemsProcessed(state.iterations() * kRecords);
  fs::remove_all(dir);
}
BENCHMARK(BM_LogRecords_NotifyOutputs)->Unit(benchmark::kMillisecond);

// The same lines, formatted the same way, written with fwrite into one file: buffered
// (arg 0), or each line flushed at once as the outputs do (arg 1).
void BM_LogRecords_Fwrite(benchmark::State& state) {
  // Even with arg 0 each iteration ends with a flush inside the timed loop, so data left in the
  // stdio buffer is paid for there. Arg 1 adds a flush, and so normally a system call, per line.
  const bool flush_each = state.range(0) != 0;
  fs::path path =
      fs::temp_directory_path() / ("qx-notify-bench-" + std::to_string(::getpid()) + ".log");
  FILE* f = ::fopen(path.c_str(), "a");
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) {
      // A new string and a clock read per record keep the formatting cost in the baseline.
      std::string line;
      qx::notify::format_log_line(
          {qx::log::Level::kInfo, "qx_notify",
           fmt::format("Check-in sent: {} minutes active, {} categories", i, 7)},
          std::chrono::system_clock::now(), line);
      ::fwrite(line.data(), 1, line.size(), f);
      if (flush_each) ::fflush(f);
    }
    ::fflush(f);
  }
  ::fclose(f);
  fs::remove(path);
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_LogRecords_Fwrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
