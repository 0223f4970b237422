// The event reads of the real qx-server while writes go on beside them: a read sees every write
// answered before it (heartbeats, inserts, deletes) from several connections at once, a bucket
// created, deleted and created again is read right at once, and reads from 12 connections at
// once during heartbeats answer complete and unchanged.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/endpoints/export_fixture.h"
#include "tests/server/endpoints/route_table.h"

namespace qx::testing {
namespace {

using nlohmann::json;

// The time `s` seconds after 2024-03-01T00:00:00Z.
std::string at(int s) {
  return fmt::format("2024-03-{:02}T{:02}:{:02}:{:02}Z", 1 + s / 86400, (s / 3600) % 24,
                     (s / 60) % 60, s % 60);
}

std::string beat(int s, int data) {
  return fmt::format(R"({{"timestamp":"{}","duration":0,"data":{{"k":{}}}}})", at(s), data);
}

// Runs `body(t)` on `n` threads and gathers what each reports as wrong ("" when nothing).
template <class F>
std::vector<std::string> on_threads(int n, F body) {
  std::vector<std::string> failures(n);
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) threads.emplace_back([&, t] { failures[t] = body(t); });
  for (auto& th : threads) th.join();
  return failures;
}

// Each connection writes to a bucket of its own and reads at once what it wrote: the newest
// event, a window around it, the event by id, and an inserted event gone after its delete.
// The store commits in batches, so most reads find writes that the writer has not committed.
TEST(EventReads, EveryAnsweredWriteIsSeenByTheNextReadOnEveryConnection) {
  LiveServer server;
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  constexpr int kBeats = 200000;  // the heartbeats come after the inserted events
  auto failures = on_threads(kThreads, [&](int t) -> std::string {
    HttpClient http(server.port());
    const std::string path = "/api/0/buckets/w" + std::to_string(t);
    if (http.post(path, bucket_json("w" + std::to_string(t))).status != 200) return "create";
    for (int k = 0; k < kRounds; ++k) {
      // Three heartbeats with the same data merge into one event, which then grows.
      HttpReply hb = http.post(path + "/heartbeat?pulsetime=10", beat(kBeats + k, k / 3));
      if (hb.status != 200) return fmt::format("heartbeat {}: {}", k, hb.status);
      const json sent = json::parse(hb.body);
      const std::string id = std::to_string(sent["id"].get<int64_t>());
      const std::string first = at(kBeats + k / 3 * 3);
      const std::vector<std::string> reads = {
          path + "/events?limit=1",
          path + "/events?start=" + first + "&end=" + at(kBeats + k + 3600),
          path + "/events?end=" + at(kBeats + k + 1),
      };
      for (const std::string& target : reads) {
        HttpReply r = http.get(target);
        json got = json::parse(r.body, nullptr, false);
        if (r.status != 200 || !got.is_array() || got.empty() || got[0] != sent) {
          return fmt::format("round {}, {}: {} {}, heartbeat {}", k, target, r.status, r.body,
                             hb.body);
        }
      }
      HttpReply one = http.get(path + "/events/" + id);
      if (one.status != 200 || json::parse(one.body) != sent) {
        return fmt::format("round {}, event {}: {} {}", k, id, one.status, one.body);
      }
      if (k % 5 != 0) continue;
      // An earlier event, inserted and then deleted: present in between, absent after.
      const std::string old_at = at(100000 + k);
      HttpReply ins = http.post(path + "/events",
                                R"([{"timestamp":")" + old_at + R"(","duration":2,"data":{}}])");
      if (ins.status != 200) return fmt::format("insert {}: {}", k, ins.status);
      const std::string old_id = std::to_string(json::parse(ins.body)[0]["id"].get<int64_t>());
      const std::string window = path + "/events?start=" + old_at + "&end=" + at(100000 + k + 1);
      if (json::parse(http.get(window).body).size() != 1) return fmt::format("insert {}", k);
      if (http.get(path + "/events/" + old_id).status != 200) return fmt::format("id {}", k);
      if (http.del(path + "/events/" + old_id).status != 200) return fmt::format("delete {}", k);
      if (http.get(window).body != "[]") return fmt::format("after delete {}", k);
      if (http.get(path + "/events/" + old_id).status != 404) {
        return fmt::format("deleted id {}", k);
      }
    }
    HttpReply all = http.get(path + "/events");
    if (json::parse(all.body).size() != (kRounds + 2) / 3) return "all: " + all.body;
    return "";
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(server.log().find("Could not open a read-only datastore"), std::string::npos);
  EXPECT_TRUE(server.serving());
}

// A read goes to one of several readers, each with a bucket list of its own: each of them must
// see a bucket as soon as it is created, lose it as soon as it is deleted, and find the new
// one's events once it is created again under the same name. The reads of each step come from
// six connections at once, so that they keep more than one reader busy.
TEST(EventReads, ABucketCreatedDeletedAndCreatedAgainIsReadRightAtOnce) {
  LiveServer server;
  HttpClient http(server.port());
  const std::string path = "/api/0/buckets/life";
  auto read_all = [&](const std::string& target, long status, const std::string& body) {
    auto failures = on_threads(6, [&](int) {
      HttpClient reader(server.port());
      for (int i = 0; i < 4; ++i) {
        HttpReply r = reader.get(target);
        if (r.status != status || (!body.empty() && r.body != body)) {
          return fmt::format("{} read {}: {} {}", target, i, r.status, r.body);
        }
      }
      return std::string();
    });
    std::string all;
    for (const std::string& f : failures) all += f;
    return all;
  };
  const std::string missing = message("The requested bucket 'life' does not exist");
  ASSERT_EQ(read_all(path + "/events", 404, missing), "");
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(http.post(path, bucket_json("life")).status, 200);
    EXPECT_EQ(read_all(path + "/events", 200, "[]"), "");
    HttpReply ins = http.post(path + "/events", "[" + beat(round, round) + "]");
    ASSERT_EQ(ins.status, 200);
    const json stored = json::parse(ins.body)[0];
    const std::string id = std::to_string(stored["id"].get<int64_t>());
    HttpReply list = http.get(path + "/events");
    EXPECT_EQ(json::parse(list.body), json::array({stored}));
    EXPECT_EQ(read_all(path + "/events", 200, list.body), "");
    HttpReply one = http.get(path + "/events/" + id);
    EXPECT_EQ(json::parse(one.body), stored);
    EXPECT_EQ(read_all(path + "/events/" + id, 200, one.body), "");
    ASSERT_EQ(http.del(path).status, 200);
    EXPECT_EQ(read_all(path + "/events", 404, missing), "");
    EXPECT_EQ(read_all(path + "/events/" + id, 404, ""), "");
  }
  EXPECT_TRUE(server.serving());
}

// Twelve connections read one bucket at once, whole, a window and the newest 100, while two
// more send heartbeats to buckets of their own: every answer is complete and byte for byte the
// one given before the load began, and every heartbeat is answered.
TEST(EventReads, TwelveConnectionsReadCompleteAnswersWhileHeartbeatsGoOn) {
  LiveServer server;
  constexpr int kEvents = 3000;
  {
    HttpClient http(server.port());
    ASSERT_EQ(http.post("/api/0/buckets/day", bucket_json("day")).status, 200);
    for (int from = 0; from < kEvents; from += 1000) add_events(http, "day", from, 1000);
  }
  const std::vector<std::string> reads = {
      "/api/0/buckets/day/events",
      "/api/0/buckets/day/events?start=2024-01-01T00:10:00Z&end=2024-01-01T00:20:00Z",
      "/api/0/buckets/day/events?limit=100",
  };
  const std::vector<size_t> sizes = {kEvents, 601, 100};
  std::vector<std::string> expected;
  {
    HttpClient http(server.port());
    for (size_t i = 0; i < reads.size(); ++i) {
      HttpReply r = http.get(reads[i]);
      ASSERT_EQ(r.status, 200);
      json got = json::parse(r.body);
      ASSERT_EQ(got.size(), sizes[i]) << reads[i];
      EXPECT_EQ(got[0]["data"]["n"], i == 1 ? 1199 : kEvents - 1) << reads[i];
      expected.push_back(r.body);
    }
  }
  std::atomic<int> readers_left{12};
  std::vector<std::thread> writers;
  std::vector<std::string> writer_failures(2);
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      HttpClient http(server.port());
      const std::string id = "hb" + std::to_string(w);
      if (http.post("/api/0/buckets/" + id, bucket_json(id)).status != 200) {
        writer_failures[w] = "create";
        return;
      }
      for (int k = 0; k < 5000 && readers_left.load() > 0; ++k) {
        HttpReply r = http.post("/api/0/buckets/" + id + "/heartbeat?pulsetime=10", beat(k, 1));
        if (r.status != 200) {
          writer_failures[w] = fmt::format("heartbeat {}: {} {}", k, r.status, r.body);
          return;
        }
      }
    });
  }
  auto failures = on_threads(12, [&](int t) -> std::string {
    HttpClient http(server.port());
    std::string wrong;
    for (int k = 0; k < 24 && wrong.empty(); ++k) {
      const size_t i = (t + k) % reads.size();
      HttpReply r = http.get(reads[i]);
      if (r.status != 200 || r.body != expected[i]) {
        wrong = fmt::format("read {} of {}: {}, {} bytes", k, reads[i], r.status, r.body.size());
      }
    }
    readers_left.fetch_sub(1);
    return wrong;
  });
  for (auto& th : writers) th.join();
  for (int t = 0; t < 12; ++t) EXPECT_EQ(failures[t], "") << "reader " << t;
  for (int w = 0; w < 2; ++w) EXPECT_EQ(writer_failures[w], "") << "writer " << w;
  EXPECT_TRUE(server.serving());
}

}  // namespace
}  // namespace qx::testing
