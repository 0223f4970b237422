// The event reading routes of the real qx-server over rows that another program or an older
// version wrote (data texts out of the written form, invalid, or of other column types): the
// list and single-event answers are byte for byte what the store's general path (events read
// into values and written by the event writer) gives for the same file.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "datastore/datastore.h"
#include "datastore/request.h"
#include "datastore/sqlite/connection.h"
#include "models/event.h"
#include "models/json/writer.h"
#include "models/time_text.h"
#include "tests/server/endpoints/export_fixture.h"
#include "tests/server/endpoints/route_table.h"

namespace qx::testing {
namespace {

namespace fs = std::filesystem;
namespace req = datastore::request;

const std::vector<std::string> kStoredTexts = {
    R"({"app":"firefox","title":"a \"quoted\" \\ title"})",
    R"({"title":"x","app":"b"})",
    R"({ "a" : [ 1 , 2.50 ] })",
    R"({"a":1E16,"b":1e+16,"c":-0,"d":18446744073709551615,"e":0.1e1})",
    R"({"a":"\u0041\/\u00e9","a":"dup"})",
    "{\"a\":\"\xc3\xa9\xf0\x9f\x98\x80\x7f\"}",
    "{\"a\":\"\xff\"}",
    R"([1,2])",
    R"({"a":)",
    R"({})",
};

std::string list_text(const datastore::StoreResult<std::vector<models::Event>>& events) {
  std::string out;
  if (events) models::serialize_event_list(*events, out);
  return out;
}

TEST(StoredTextReads, RoutesAnswerTheGeneralPathsBytes) {
  LiveServer server;
  HttpClient http(server.port());
  ASSERT_EQ(http.post("/api/0/buckets/e", R"({"type":"t","client":"c","hostname":"h"})").status,
            200);
  std::string body = "[";
  for (size_t i = 0; i < kStoredTexts.size(); ++i) {
    if (i > 0) body += ",";
    body += "{\"timestamp\":\"2024-01-01T10:00:0" + std::to_string(i) +
            ".5Z\",\"duration\":1.25,\"data\":{\"n\":" + std::to_string(i) + "}}";
  }
  ASSERT_EQ(http.post("/api/0/buckets/e/events", body + "]").status, 200);
  server.stop();

  const fs::path db = find_database(server.root());
  ASSERT_FALSE(db.empty());
  {
    auto c =
        datastore::sqlite::Connection::open(db.string(), datastore::sqlite::kOpenReadWriteCreate);
    ASSERT_TRUE(c.has_value());
    auto s = c->prepare("UPDATE events SET data = ?1 WHERE id = ?2");
    ASSERT_TRUE(s.has_value());
    for (size_t i = 0; i < kStoredTexts.size(); ++i) {
      ASSERT_TRUE(s->bind(1, std::string_view(kStoredTexts[i])) &&
                  s->bind(2, static_cast<int64_t>(i + 1)) && s->execute());
      s->reset();
    }
  }

  // The general path's answers for the same file, read before the server opens it again.
  const std::string start = "2024-01-01T10:00:02Z", end = "2024-01-01T10:00:07.75Z";
  auto instant = [](const std::string& text) { return *models::parse_time_rfc3339(text); };
  std::string whole, cut, limited;
  std::vector<std::optional<std::string>> single;
  {
    auto store = datastore::Datastore::open(db.string(), {});
    whole = list_text(store.call(req::GetEvents{"e", std::nullopt, std::nullopt, std::nullopt}));
    cut = list_text(store.call(req::GetEvents{"e", instant(start), instant(end), std::nullopt}));
    limited = list_text(store.call(req::GetEvents{"e", instant(start), std::nullopt, 4}));
    for (size_t i = 0; i <= kStoredTexts.size(); ++i) {
      auto e = store.call(req::GetEvent{"e", static_cast<int64_t>(i + 1)});
      single.push_back(e ? std::optional<std::string>(e->serialize()) : std::nullopt);
    }
    store.close();
  }
  // The unreadable rows are left out of the list, the others are in.
  size_t listed = 0;
  for (size_t at = whole.find("{\"id\":"); at != std::string::npos;
       at = whole.find("{\"id\":", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, kStoredTexts.size() - 3);

  ASSERT_TRUE(server.restart());
  const std::string ev = "/api/0/buckets/e/events";
  std::vector<RouteCase> cases = {
      {"GET", ev, "", 200, whole},
      {"GET", ev + "?start=" + start + "&end=" + end, "", 200, cut},
      {"GET", ev + "?start=" + start + "&limit=4", "", 200, limited},
  };
  for (size_t i = 0; i < single.size(); ++i) {
    std::string target = ev + "/" + std::to_string(i + 1);
    if (single[i]) {
      cases.push_back({"GET", target, "", 200, *single[i]});
    } else if (i < kStoredTexts.size()) {
      cases.push_back({"GET", target, "", 500, "{\"message\":\"Failed to map get_event", true});
    } else {
      cases.push_back({"GET", target, "", 404,
                       message("The requested event '" + std::to_string(i + 1) +
                               "' does not exist in bucket 'e'")});
    }
  }
  run_cases(http, cases);
}

}  // namespace
}  // namespace qx::testing
