// The notifier's time by category for a day, uncached, against a real qx-server holding a day
// of 50,000 window events and the away status; beside raw libcurl posting the same query text
// and nlohmann reading the answer into the same map, in the same run. The server is the
// program the build made (or $QX_SERVER_BINARY), on a free loopback port with its database and
// folders in a temporary folder.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/category_day.h"
#include "bench/raw_curl.h"
#include "bench/temp_folder.h"
#include "models/time_text.h"
#include "notify/category_time.h"
#include "notify/client/notify_client.h"
#include "platform/log.h"

// Times one day query twice, through TimeSource and through raw_call with nlohmann. A single
// Fixture starts and seeds a server for both benchmarks, then stacks the client, the recording API
// and the time source on it. A query passing through RecordingApi leaves its text and periods
// behind, and the raw benchmark replays them, so both sides ask for the same work. A setup failure
// is kept as text in the fixture; each benchmark checks it before touching the optional members,
// which stay empty in that case.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using qx::notify::client::NotifyClient;
using qx::notify::client::Period;

using qx::bench::raw_call;

// The environment variable wins over the path set at build time, and an empty variable counts as
// unset. An empty result tells Fixture that there is no program to start.
std::string server_binary() {
  if (const char* p = getenv("QX_SERVER_BINARY"); p != nullptr && *p != '\0') return p;
#ifdef QX_SERVER_BUILT_BINARY
  return QX_SERVER_BUILT_BINARY;
#else
  return "";
#endif
}

// Binds to port 0 on loopback, which makes the kernel pick an unused port, and reads the choice
// back with getsockname. The socket is closed again so that the server can bind that port itself.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The benchmark day's noon: the day the category query asks for.
const int64_t kNoon = qx::bench::kDayStart + 43'200;

// Pins the service's time to noon of the seeded day, so a query given no instant still falls on
// the day that has events.
class FixedClock final : public qx::notify::ServiceClock {
 public:
  qx::notify::SysTime now() const override {
    return qx::notify::SysTime(std::chrono::seconds(kNoon));
  }
  const date::time_zone* zone() const override { return nullptr; }  // UTC
};

// The notifier's server access over one client, keeping the last query it sent.
class RecordingApi final : public qx::notify::ServerApi {
 public:
  explicit RecordingApi(const NotifyClient& c) : client_(c) {}
  bool ready() const override { return true; }
  // The same host name that seed() writes into the buckets.
  std::optional<std::string> hostname() const override { return "bench"; }
  qx::Result<qx::models::Json, std::string> get_setting(std::string_view key) const override {
    auto v = client_.get_setting(key);
    if (!v) return qx::Err(qx::notify::client::error_text(v.error()));
    return std::move(*v);
  }
  qx::Result<std::vector<qx::models::Json>, std::string> query(
      std::string_view text, const std::vector<Period>& periods) const override {
    {
      // The lock covers just the copying and is released before the network call, so a slow query
      // does not hold up last_text() or last_periods(). A query that then fails has been recorded
      // too.
      std::lock_guard lock(mu_);
      text_ = text;
      periods_ = periods;
    }
    auto v = client_.query(text, periods);
    if (!v) return qx::Err(qx::notify::client::error_text(v.error()));
    return std::move(*v);
  }
  bool reachable() const override { return client_.get_info().has_value(); }

  // Returns a copy made under the lock; a reference would be read after the lock is gone.
  std::string last_text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::vector<Period> last_periods() const {
    std::lock_guard lock(mu_);
    return periods_;
  }

 private:
  // Not owned: the client must outlive this object, so Fixture resets api before client.
  const NotifyClient& client_;
  // Mutable because the interface's query() is const, yet has to lock and record.
  mutable std::mutex mu_;
  mutable std::string text_;
  mutable std::vector<Period> periods_;
};

struct Fixture {
  Fixture() {
    qx::log::set_level(qx::log::Level::kWarn);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The folders and variables must be in place before posix_spawn, which hands this process's
    // environment to the server.
    for (const char* d : {"home", "data", "config", "cache"})
      fs::create_directories(dir.path() / d);
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    ::setenv("LOG_LEVEL", "warn", 1);
    const std::string program = server_binary();
    if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
      error = "qx-server is not built (set QX_SERVER_BINARY)";
      return;
    }
    port = free_port();
    base = "http://127.0.0.1:" + std::to_string(port);
    // The server's result cache off: every query runs over the day's events.
    const fs::path config = dir.path() / "server.toml";
    // The temporary stream closes at the end of this statement, so the setting is on disk before
    // the server starts.
    std::ofstream(config) << "query_cache = false\n";
    std::vector<std::string> argv = {program,
                                     "--testing",
                                     "--port",
                                     std::to_string(port),
                                     "--dbpath",
                                     (dir.path() / "day.db").string(),
                                     "--no-legacy-import",
                                     "--config",
                                     config.string()};
    // These pointers lead into argv's strings, so argv must stay alive and unchanged until the
    // spawn. The null entry ends the list.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      error = "cannot start qx-server";
      return;
    }
    std::string answer;
    // Polls until the server answers, sleeping at most 400 x 50 ms = 20 s in all. If it never
    // does, the first seed() call gets no 200 and sets the error.
    for (int i = 0; i < 400 && raw_call(base + "/api/0/info", nullptr, answer) != 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!seed("qx-watcher-window_bench", "currentwindow", qx::bench::window_events()) ||
        !seed("qx-watcher-afk_bench", "afkstatus", qx::bench::afk_events())) {
      error = "seeding the day failed";
      return;
    }
    auto c = NotifyClient::create(port, "qx-notify-bench", std::chrono::seconds(120));
    if (!c) {
      error = c.error().message;
      return;
    }
    // The order matters: api keeps a reference to the client inside its optional, and source is
    // built on api.
    client.emplace(std::move(*c));
    api.emplace(*client);
    source.emplace(clock, *api);
  }
  // Takes the stack down in reverse order, then stops the server and waits for its exit. The dir
  // member is destroyed after this body, when the server no longer uses the folder.
  ~Fixture() {
    source.reset();
    api.reset();
    client.reset();
    // The pid is still -1 when setup ended before the spawn, and kill(-1) would signal every
    // process this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Creates the bucket, then posts its events; false as soon as one answer is not 200.
  bool seed(const std::string& id, const char* type, const std::vector<qx::models::Event>& all) {
    std::string answer;
    std::string bucket =
        nlohmann::json{{"client", "bench"}, {"type", type}, {"hostname", "bench"}}.dump();
    if (raw_call(base + "/api/0/buckets/" + id, &bucket, answer) != 200) return false;
    // Posts at most 10,000 events per request: 50,000 make five, the last covering 40,000 up to
    // 50,000. The min() cuts a shorter last part, and an empty list posts nothing.
    for (size_t from = 0; from < all.size(); from += 10'000) {
      std::vector<qx::models::Event> part(
          all.begin() + static_cast<std::ptrdiff_t>(from),
          all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), from + 10'000)));
      std::string body;
      qx::models::serialize_event_list(part, body);
      answer.clear();
      if (raw_call(base + "/api/0/buckets/" + id + "/events", &body, answer) != 200) return false;
    }
    return true;
  }

  qx::bench::TempFolder dir;
  pid_t pid = -1;
  uint16_t port = 0;
  std::string base;
  std::string error;
  FixedClock clock;
  std::optional<NotifyClient> client;
  std::optional<RecordingApi> api;
  std::optional<qx::notify::TimeSource> source;
};

// Built on the first call and destroyed at program exit, so the cost of starting and seeding falls
// outside the timed loops.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// query_category_time for the day, a new reference instant each time so that no answer is
// kept (the class list is, for five minutes, as in the service).
void BM_QueryCategoryTime_Notify(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  static int64_t n = 0;  // across repetitions too: every instant new
  for (auto _ : state) {
    // The first instant is noon plus 1 ns, the next plus 2 ns: different keys, but the same day
    // and the same events.
    auto at = qx::models::Instant::from_unix_nanos(kNoon * 1'000'000'000 + ++n);
    auto map = f.source->query_category_time(at, qx::notify::CategoryAggregation::kFull);
    if (!map) return state.SkipWithError(map.error().c_str());
    benchmark::DoNotOptimize(map);
  }
}
// Wall time, because the server's work happens in another process and would be missing from this
// one's CPU time.
BENCHMARK(BM_QueryCategoryTime_Notify)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same query text and period through raw libcurl, the answer read by nlohmann into the
// category map.
void BM_QueryCategoryTime_RawCurlNlohmann(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  // When this benchmark runs alone, through a filter for instance, nothing is recorded yet, so one
  // untimed query supplies the text.
  if (f.api->last_text().empty()) {
    auto first =
        f.source->query_category_time(std::nullopt, qx::notify::CategoryAggregation::kFull);
    if (!first) return state.SkipWithError(first.error().c_str());
  }
  nlohmann::json lines = nlohmann::json::array();
  const std::string text = f.api->last_text();
  // Splits the text into the list of lines the request carries: "a\nb" gives "a" and "b". At the
  // end of the text, from becomes size + 1, which ends the loop.
  for (size_t from = 0; from <= text.size();) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  nlohmann::json periods = nlohmann::json::array();
  // Each period is sent as one string, start and end joined by a slash.
  for (const auto& [start, end] : f.api->last_periods()) {
    std::string period;
    qx::models::write_time_offset(start, period);
    period += '/';
    qx::models::write_time_offset(end, period);
    periods.push_back(period);
  }
  // Built once before the loop, so the timing covers the exchange and the reading of the answer,
  // not the making of the request.
  const std::string body = nlohmann::json{{"query", lines}, {"timeperiods", periods}}.dump();
  const std::string url = f.base + "/api/0/query";
  for (auto _ : state) {
    std::string answer;
    if (raw_call(url, &body, answer) != 200) return state.SkipWithError(answer.c_str());
    auto result = nlohmann::json::parse(answer);
    std::map<std::string, double> map;
    for (const auto& e : result.at(0).at("cat_events")) {
      // Joins the category path into one key: ["Work", "Mail"] becomes "Work > Mail". Events
      // sharing a path add up under it.
      std::string key;
      for (const auto& name : e.at("data").at("$category")) {
        key += (key.empty() ? "" : " > ") + name.get<std::string>();
      }
      map[key] += e.at("duration").get<double>();
    }
    // Set after the loop, so the day's total replaces whatever a category named "All" had summed.
    map["All"] = result.at(0).at("duration").get<double>();
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_QueryCategoryTime_RawCurlNlohmann)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
