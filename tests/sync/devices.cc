/*
 * Runs the sync program and one server per simulated device as real child processes, and gives
 * tests the calls to fill and read those servers. Building Devices creates the folders, writes any
 * given device id and then starts each server. A sync run passes from sync() through start_sync()
 * to start_program(), which forks, and then to wait_program(), which reaps the child and reads its
 * output file. Data calls open a new client each time. The environment belongs to the whole
 * process, so a device's variables are set just around a start or a client's creation, and such
 * calls must not overlap in threads.
 */
#include "tests/sync/devices.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "models/bucket.h"
#include "tests/support/scoped_env.h"

namespace qx::sync::testing {

namespace fs = std::filesystem;
using qx::testing::QxServer;
using qx::testing::ScopedEnv;

namespace {

// Sets the variables for the life of the object.
class EnvScope {
 public:
  explicit EnvScope(const EnvVars& env) {
    for (const auto& [k, v] : env) vars_.push_back(std::make_unique<ScopedEnv>(k.c_str(), v));
  }

 private:
  // Held by pointer, so that growth of the vector never moves or copies a ScopedEnv.
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

}  // namespace

pid_t start_program(std::vector<std::string> args, const EnvVars& env, const fs::path& out,
                    const std::vector<std::string>& wrapper) {
  // The variables are set in the parent and inherited through fork and execv. Strings and argv are
  // also built before the fork, which leaves only plain system calls for the child.
  EnvScope scope(env);
  args.insert(args.begin(), QX_SYNC_BINARY);
  // The wrapper goes in front of the binary, giving wrapper, qx-sync, args. execv searches no
  // PATH, so the first element must be a full path.
  args.insert(args.begin(), wrapper.begin(), wrapper.end());
  std::vector<char*> argv;
  // argv points into the strings of `args`, which must not change from here on.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Close-on-exec drops this descriptor in the new program, while the dup2 copies at 1 and 2
    // stay open.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // _exit skips the parent's exit handlers and the flushing of inherited buffers. Status 126
    // means the output file could not be opened, 127 that execv failed.
    if (fd < 0) ::_exit(126);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // A signal mask survives execv, so signals blocked in the test process would otherwise stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

ProgramRun wait_program(pid_t pid, const fs::path& out, std::chrono::milliseconds limit) {
  ProgramRun r;
  // A failed fork must stop here: waitpid and kill give -1 and 0 a wider meaning, such as any
  // child or the whole process group.
  if (pid <= 0) return r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool ended = true;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // A run past its limit keeps status -1, even if it exited by itself just before the kill.
      // The blocking waitpid above has already reaped it.
      ended = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.output = read_file(out);
  return r;
}

// Reads once before looking at the clock, so even a zero limit gets one check. On a timeout the
// content comes back without the text, so callers must search it themselves.
std::string wait_for_text(const fs::path& path, const std::string& text,
                          std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string content = read_file(path);
  while (content.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    content = read_file(path);
  }
  return content;
}

EnvVars Device::env() const {
  // The last two are set to empty so that values from the shell running the tests do not reach the
  // programs.
  return {{"HOME", home().string()},
          {"XDG_DATA_HOME", data_home().string()},
          {"XDG_CONFIG_HOME", config_home().string()},
          {"QX_TEST_HOSTNAME", host},
          {"QX_SYNC_DIR", sync_dir.string()},
          {"QX_SYNC_LAST_REPORT", ""},
          {"QX_PROFILE", ""}};
}

bool Device::start_server() {
  // The old server is destroyed before the new one starts on the same folders. The scope below
  // must cover the constructor, where the process gets its environment.
  server.reset();
  for (const fs::path& sub : {home(), data_home(), config_home()}) fs::create_directories(sub);
  EnvScope scope(env());
  server = std::make_unique<QxServer>();
  return server->started();
}

bool Device::restart_server() {
  if (!server) return start_server();
  EnvScope scope(env());
  return server->restart();
}

void Device::set_device_id(const std::string& id) const {
  const fs::path dir = data_home() / "quorvix-testing" / "qx-server-core";
  fs::create_directories(dir);
  // Written without a line end; the temporary stream closes at the end of the statement, so the
  // file is complete on return.
  std::ofstream(dir / "device_id", std::ios::binary | std::ios::trunc) << id;
}

void Device::stop_server() {
  // The object is kept after the stop, because restart_server() needs it to start the server
  // again.
  if (server) server->stop();
}

Devices::Devices(const fs::path& root, const std::vector<std::string>& hosts,
                 const std::vector<std::string>& device_ids)
    : root_(root), shared_(root / "shared") {
  fs::create_directories(shared_);
  started_ = available();
  for (size_t i = 0; i < hosts.size(); ++i) {
    Device d{hosts[i], root / hosts[i], shared_, nullptr};
    // The id file must exist before the server starts. After a first failure no further server is
    // started, but each device is still added, so indexes match `hosts`; a device without a server
    // has port 0.
    if (i < device_ids.size()) d.set_device_id(device_ids[i]);
    if (started_) started_ = d.start_server();
    devices_.push_back(std::move(d));
  }
}

pid_t Devices::start_sync(const Device& d, std::vector<std::string> args,
                          const fs::path& out) const {
  // The options go in front of the caller's arguments: {"sync"} becomes --testing --port N sync.
  args.insert(args.begin(), {"--testing", "--port", std::to_string(d.port())});
  return start_program(std::move(args), d.env(), out);
}

ProgramRun Devices::sync(const Device& d, std::vector<std::string> args,
                         std::chrono::milliseconds limit) const {
  // One output file per host, truncated by each run. Runs of one device that overlap need
  // start_sync() with files of their own.
  const fs::path out = root_ / (d.host + ".out");
  return wait_program(start_sync(d, std::move(args), out), out, limit);
}

std::optional<client::RestClient> Devices::client_of(const Device& d,
                                                     const std::string& name) const {
  EnvScope scope(d.env());
  auto c = client::RestClient::create("127.0.0.1", d.port(), name, std::nullopt);
  if (!c) return std::nullopt;
  return std::move(*c);
}

models::Bucket watcher_bucket(std::string id, std::string host) {
  models::Bucket b;
  b.id = std::move(id);
  b._type = "currentwindow";
  b.client = "test-watcher";
  b.hostname = std::move(host);
  return b;
}

models::Event event_at(int64_t start, double seconds, models::Json data) {
  models::Event e;
  e.timestamp = models::Instant::from_unix_nanos(start * 1'000'000'000LL);
  // Fractions are kept and cut to whole nanoseconds: 0.5 gives 500 000 000.
  e.duration = models::Span::from_nanos(static_cast<int64_t>(seconds * 1e9));
  e.data = std::move(data);
  return e;
}

std::string Devices::watch(const Device& d, int events, const std::string& kind) const {
  auto c = client_of(d, "test-watcher");
  if (!c) return "";
  const models::Bucket b = watcher_bucket(kind + "_" + d.host, d.host);
  if (!c->create_bucket(b)) return "";
  for (int k = 0; k < events; ++k) {
    // Neighbouring events differ in `n` and leave a gap of 5 s: 0 to 5, 10 to 15, 20 to 25.
    const auto e = event_at(1'700'000'000LL + 10 * k, 5, models::Json{{"app", "editor"}, {"n", k}});
    if (!c->heartbeat(b.id, e, 0)) return "";
  }
  return b.id;
}

std::string Devices::watch_and_sync(int rounds) const {
  for (size_t i = 0; i < devices_.size(); ++i) {
    // Counts differ by device (10, 11, 12), so a test can tell whose events arrived.
    if (watch(devices_[i], 10 + static_cast<int>(i)).empty()) return devices_[i].host + ": watch";
  }
  // The devices sync one after another, so the first cannot see in round one what later ones write
  // to the shared folder; the second round brings it.
  for (int round = 0; round < rounds; ++round) {
    for (const auto& d : devices_) {
      ProgramRun r = sync(d, {"sync"});
      if (r.status != 0) return d.host + ": " + r.output;
    }
  }
  return "";
}

bool Devices::insert(const Device& d, const models::Bucket& bucket,
                     const std::vector<models::Event>& events) const {
  auto c = client_of(d, "test-loader");
  if (!c || !c->create_bucket(bucket)) return false;
  // 12 000 events go out as 5000, 5000 and 2000. An empty list posts nothing and succeeds; a
  // failure part way leaves the earlier posts on the server.
  for (size_t i = 0; i < events.size(); i += 5000) {
    const auto last = events.begin() + static_cast<long>(std::min(events.size(), i + 5000));
    if (!c->insert_events(bucket.id, {events.begin() + static_cast<long>(i), last})) return false;
  }
  return true;
}

std::map<std::string, int64_t> Devices::counts(const Device& d) const {
  std::map<std::string, int64_t> out;
  auto c = client_of(d, "test-reader");
  // An empty map can mean a failure as well as a server without buckets; buckets() tells the two
  // apart.
  if (!c) return out;
  auto list = c->get_buckets();
  if (!list) return out;
  for (const auto& [id, b] : *list) out[id] = c->get_event_count(id, {}, {}).value_or(-1);
  return out;
}

std::optional<std::vector<models::Event>> Devices::events(const Device& d,
                                                          const std::string& id) const {
  auto c = client_of(d, "test-reader");
  if (!c) return std::nullopt;
  auto got = c->get_events(id, std::nullopt, std::nullopt, std::nullopt);
  // nullopt marks a failed request, while a bucket without events gives an empty vector.
  if (!got) return std::nullopt;
  return std::move(*got);
}

std::optional<std::map<std::string, models::Bucket>> Devices::buckets(const Device& d) const {
  auto c = client_of(d, "test-reader");
  if (!c) return std::nullopt;
  auto got = c->get_buckets();
  if (!got) return std::nullopt;
  return std::move(*got);
}

std::string Devices::device_id(const Device& d) const {
  auto c = client_of(d, "test-reader");
  if (!c) return "";
  auto info = c->get_info();
  return info ? info->device_id : "";
}

}  // namespace qx::sync::testing
