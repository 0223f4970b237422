// The raw baseline of the dedupe figure of bench/sync_programs.sh: the pages that
// `qx-sync dedupe` reads of each bucket (limit 5001, each next end bound one nanosecond before
// the 5000th event's start), fetched with libcurl and parsed with nlohmann::json, and nothing
// else. The benchmark's events all start at different times, so no page is asked again.
//   dedupe_pages <port> <bucket id>...   prints the number of events on the pages kept
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "models/time_text.h"

namespace {

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string escaped(CURL* curl, const std::string& text) {
  char* e = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

// Reads the bucket's pages; the number of events on them, or -1 when a request fails.
long long read_bucket(CURL* curl, const std::string& port, const std::string& bucket) {
  const std::string base =
      "http://127.0.0.1:" + port + "/api/0/buckets/" + escaped(curl, bucket) + "/events?limit=5001";
  std::string body;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  std::optional<std::string> end;
  long long events = 0;
  for (;;) {
    body.clear();
    const std::string url = end ? base + "&end=" + escaped(curl, *end) : base;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      std::fprintf(stderr, "request failed: %s (%ld)\n", url.c_str(), status);
      return -1;
    }
    const auto page = nlohmann::json::parse(body);
    if (page.size() < 5001) return events + static_cast<long long>(page.size());
    auto start = qx::models::parse_time_rfc3339(page[4999]["timestamp"].get<std::string>());
    if (!start) {
      std::fprintf(stderr, "bad timestamp on a page of %s\n", bucket.c_str());
      return -1;
    }
    events += 5000;
    end = qx::models::time_z(*start - qx::models::Span::from_nanos(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: dedupe_pages <port> <bucket id>...\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  long long total = 0;
  for (int i = 2; i < argc; ++i) {
    const long long n = read_bucket(curl, argv[1], argv[i]);
    if (n < 0) return 1;
    total += n;
  }
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  std::printf("%lld\n", total);
  return 0;
}
