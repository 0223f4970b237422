/*
 * Runs the qx-server program as a child process and talks to it over loopback through libcurl.
 * Constructing a server returns only once the program answers, and throws with its log otherwise,
 * so a test can send requests at once. The arguments and environment are kept in members, which
 * lets a restart come up on the same port and folders. The flag stopped_ ties stopping, killing
 * and restarting together: whichever ends the process first sets it, later calls do nothing, and a
 * restart clears it.
 */
#include "tests/server/endpoints/live_server.h"

#include <curl/curl.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "tests/support/loopback.h"

namespace qx::testing {

namespace {

// libcurl may deliver one body in several pieces, hence the append; returning fewer bytes than
// were given would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

HttpClient::HttpClient(int port) : port_(port) {
  static std::once_flag once;
  // Clients are built on several threads at once, so the global setup must run exactly once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

HttpReply HttpClient::request(const std::string& method, const std::string& target,
                              const std::string& body, const std::string& content_type) {
  CURL* c = static_cast<CURL*>(curl_);
  // Drops the options of the previous request, such as its body, but keeps open connections for
  // reuse.
  curl_easy_reset(c);
  HttpReply reply;
  const std::string url = loopback_url(port_, target);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_slist* headers = nullptr;
  // An empty value removes the Expect header, so a large body does not wait for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  if (!content_type.empty()) {
    headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (method == "POST" || !body.empty()) {
    // libcurl does not copy these bytes; the caller's body outlives the transfer below.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // A failed transfer leaves the status at 0, which no HTTP answer has.
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
    if (type != nullptr) reply.content_type = type;
  }
  curl_slist_free_all(headers);
  return reply;
}

LiveServer::LiveServer(const std::string& config, std::vector<std::string> extra_env)
    : port_(server::testing::free_port()), process_(QX_SERVER_BINARY, root_.path()) {
  std::filesystem::path config_file = root_ / "config.toml";
  std::ofstream(config_file) << config;
  args_ = {"--testing", "--port", std::to_string(port_), "--config", config_file.string()};
  env_ = std::move(extra_env);
  env_.push_back("ASAN_OPTIONS=detect_leaks=0");
  process_.start(args_, env_);
  if (!process_.wait_ready(static_cast<uint16_t>(port_), std::chrono::seconds(30))) {
    throw std::runtime_error("qx-server did not answer:\n" + log());
  }
}

LiveServer::~LiveServer() { stop(); }

void LiveServer::stop() {
  if (std::exchange(stopped_, true)) return;
  process_.signal(SIGTERM);
  (void)process_.wait_exit();  // killed when it does not end in time
}

void LiveServer::kill() {
  if (std::exchange(stopped_, true)) return;
  process_.signal(SIGKILL);
  (void)process_.wait_exit();
}

bool LiveServer::restart() {
  stop();
  process_.start(args_, env_);
  // Cleared before the wait, so a program that started but does not answer is still stopped by the
  // destructor.
  stopped_ = false;
  return process_.wait_ready(static_cast<uint16_t>(port_), std::chrono::seconds(30));
}

bool LiveServer::serving() {
  HttpClient client(port_);
  return client.get("/api/0/info").status == 200;
}

std::string LiveServer::log() const { return process_.output(); }

}  // namespace qx::testing
