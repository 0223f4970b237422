// Devices for qx-sync's end-to-end tests: each device a real qx-server on a free loopback
// port with its own HOME, XDG_DATA_HOME and XDG_CONFIG_HOME roots and host name
// (QX_TEST_HOSTNAME), all sharing one sync folder unless a test gives a device its own. The
// qx-sync program runs as a child with the device's environment and its output captured; a
// test watcher writes "!local" buckets through the server's API and reads them back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/rest_client.h"
#include "models/event.h"
#include "tests/support/files.h"
#include "tests/support/qx_server.h"

namespace qx::sync::testing {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

struct ProgramRun {
  int status = -1;  // exit status, or -1 when it did not end in time (then killed) or by a signal
  std::string output;  // standard output and error together
};

// Whether the run's output holds `text`.
inline bool output_has(const ProgramRun& r, const std::string& text) {
  return r.output.find(text) != std::string::npos;
}

// Starts the qx-sync program with `args` under `env` (set for the fork only), its standard
// output and error into the file `out`, with no signal blocked; with a `wrapper` (a program's
// full path and its arguments, setpriv for instance), that runs qx-sync. The pid, or -1.
pid_t start_program(std::vector<std::string> args, const EnvVars& env,
                    const std::filesystem::path& out, const std::vector<std::string>& wrapper = {});

// Waits for `pid` at most `limit` (then SIGKILL) and reads the output file.
ProgramRun wait_program(pid_t pid, const std::filesystem::path& out,
                        std::chrono::milliseconds limit);

// The whole content of a file, empty when it cannot be read.
using qx::testing::read_file;

// Waits until the file holds `text`, for at most `limit`; the last content read.
std::string wait_for_text(const std::filesystem::path& path, const std::string& text,
                          std::chrono::milliseconds limit);

// One device: its roots, its host name, its sync folder and its server.
struct Device {
  std::string host;
  std::filesystem::path root;      // holds home/, data/ and config/
  std::filesystem::path sync_dir;  // QX_SYNC_DIR of its qx-sync runs
  std::unique_ptr<qx::testing::QxServer> server;

  std::filesystem::path home() const { return root / "home"; }
  std::filesystem::path data_home() const { return root / "data"; }
  std::filesystem::path config_home() const { return root / "config"; }
  uint16_t port() const { return server ? server->port() : 0; }

  // HOME, XDG_*, QX_TEST_HOSTNAME, QX_SYNC_DIR; QX_SYNC_LAST_REPORT and QX_PROFILE empty.
  EnvVars env() const;
  // (Re)starts the server under the device's environment; whether it answers.
  bool start_server();
  // Starts the stopped server again with its database, under the device's environment.
  bool restart_server();
  // Writes the device id file the server reads at its start (testing profile), so that the
  // next start_server() reports `id`.
  void set_device_id(const std::string& id) const;
  void stop_server();
};

class Devices {
 public:
  // Whether a qx-server program is built or named by QX_SERVER_BINARY (else tests skip).
  static bool available() { return qx::testing::QxServer::available(); }

  // Starts one server per host name, each device under `root` / host, all with the sync folder
  // `root` / "shared"; with `device_ids` (one per host), each server reports its own given id
  // instead of a new random one. started() tells whether every server answered.
  Devices(const std::filesystem::path& root, const std::vector<std::string>& hosts,
          const std::vector<std::string>& device_ids = {});
  bool started() const { return started_; }

  size_t size() const { return devices_.size(); }
  Device& operator[](size_t i) { return devices_[i]; }
  const Device& operator[](size_t i) const { return devices_[i]; }
  std::vector<Device>::iterator begin() { return devices_.begin(); }
  std::vector<Device>::iterator end() { return devices_.end(); }
  const std::filesystem::path& shared_sync_dir() const { return shared_; }

  // qx-sync --testing --port {device's} `args`, as the device; limit as wait_program.
  pid_t start_sync(const Device& d, std::vector<std::string> args,
                   const std::filesystem::path& out) const;
  ProgramRun sync(const Device& d, std::vector<std::string> args,
                  std::chrono::milliseconds limit = std::chrono::seconds(120)) const;

  // A client of the device's server under a name of its own (qx-sync's lock is not taken).
  std::optional<client::RestClient> client_of(const Device& d, const std::string& name) const;

  // The test watcher: creates "{kind}_{host}" ("!local" host, client "test-watcher") and sends
  // `events` heartbeats 10 s apart, 5 s long, from 1 700 000 000 s; the bucket id, or empty.
  std::string watch(const Device& d, int events, const std::string& kind = "window") const;
  // Every device's watcher writes 10 + its index heartbeats, then each device runs
  // `qx-sync sync` once per round; empty, or the first failure ("{host}: {output}").
  std::string watch_and_sync(int rounds = 2) const;
  // Creates the bucket on the device's server and inserts the events in posts of 5000; whether
  // every post succeeded.
  bool insert(const Device& d, const models::Bucket& bucket,
              const std::vector<models::Event>& events) const;

  // Every bucket on the device's server with its event count (-1 when the count failed).
  std::map<std::string, int64_t> counts(const Device& d) const;
  // The bucket's events as the server answers them (newest first), nullopt on failure.
  std::optional<std::vector<models::Event>> events(const Device& d, const std::string& id) const;
  std::optional<std::map<std::string, models::Bucket>> buckets(const Device& d) const;
  // The device id the server reports, empty on failure.
  std::string device_id(const Device& d) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path shared_;
  std::vector<Device> devices_;
  bool started_ = false;
};

// A bucket as the test watcher writes it.
models::Bucket watcher_bucket(std::string id, std::string host);
// An event of `seconds` from the Unix time `start` with `data`.
models::Event event_at(int64_t start, double seconds, models::Json data);

}  // namespace qx::sync::testing
