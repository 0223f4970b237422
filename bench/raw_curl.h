// The baseline of the notifier's client benchmarks: one exchange through raw libcurl on a
// fresh easy handle, with the options the client's transfer layer sets.
#pragma once

#include <curl/curl.h>

#include <string>

namespace qx::bench {

inline size_t collect_answer(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// GET `url`, or POST `post_body` as JSON to it; the answer's body in `answer`. The status, 0
// when no answer came.
inline long raw_call(const std::string& url, const std::string* post_body, std::string& answer) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 120000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_answer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  if (post_body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  long status = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return status;
}

}  // namespace qx::bench
