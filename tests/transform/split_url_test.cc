/*
 * Runs split_url_events over a table of url strings and compares the whole data object afterwards,
 * so both the members it writes and the ones it must leave alone are checked. Input that cannot be
 * split must leave the data exactly as it was. A second test covers events without a url string
 * and the order of a longer list.
 */
#include "transform/split_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qx::transform {
namespace {

using models::Event;
using models::Json;

// The values expected in $protocol, $domain, $path and $params. A url without a query is expected
// to give an empty $params, not a missing one.
struct Parts {
  const char* protocol;
  const char* domain;
  const char* path;
  const char* params;
};

TEST(SplitUrlTest, Table) {
  struct Case {
    const char* url;
    std::optional<Parts> parts;  // absent: the event stays unchanged
  };
  const Case cases[] = {
      // Bare host names are read as http URLs.
      {"a.bc/page", Parts{"http", "a.bc", "/page", ""}},
      {"a.bc", Parts{"http", "a.bc", "/", ""}},
      {"A.BC/Page?x=1#frag", Parts{"http", "a.bc", "/Page", "x=1"}},
      {"//a.bc/x", Parts{"http", "a.bc", "/x", ""}},
      {"a.\tbc/x", Parts{"http", "a.bc", "/x", ""}},
      {"a.bc:8080/x", Parts{"http", "a.bc", "/x", ""}},
      {"a.bc.:8080/x", Parts{"http", "a.bc.", "/x", ""}},
      {"www.www.a.bc", Parts{"http", "a.bc", "/", ""}},
      {"1.2.3.4/x", Parts{"http", "1.2.3.4", "/x", ""}},
      {"[::1]:8080/x", Parts{"http", "[::1]", "/x", ""}},
      {"[::1]/x", Parts{"http", "[::1]", "/x", ""}},
      {"Bücher.de/x", Parts{"http", "xn--bcher-kva.de", "/x", ""}},
      {"a.bc\\x", Parts{"http", "a.bc", "/x", ""}},
      // Not bare: parsed as they stand.
      {"localhost:8080/x", Parts{"localhost", "localhost", "8080/x", ""}},
      {"a.bc:x/y", Parts{"a.bc", "a.bc", "x/y", ""}},  // a port that is not digits
      {"a.bc:/y", Parts{"a.bc", "a.bc", "/y", ""}},    // a lone ":"
      {"https://www.a.bc/p?q=1", Parts{"https", "a.bc", "/p", "q=1"}},
      {"http://www.www.a.bc/", Parts{"http", "a.bc", "/", ""}},
      {"http://wwwa.bc/", Parts{"http", "wwwa.bc", "/", ""}},
      {"https://a.bc:8443/p", Parts{"https", "a.bc", "/p", ""}},
      {"mailto:x@y.com", Parts{"mailto", "mailto", "x@y.com", ""}},
      {"file:///home/a.txt", Parts{"file", "file", "/home/a.txt", ""}},
      {"about:blank", Parts{"about", "about", "blank", ""}},
      {"chrome://settings/", Parts{"chrome", "settings", "/", ""}},
      {"http://0x7f.1/", Parts{"http", "127.0.0.1", "/", ""}},
      // Nothing to split.
      {"", std::nullopt},
      {"user@a.bc/x", std::nullopt},     // "@" in the authority
      {"ex ample.com/x", std::nullopt},  // white space in the authority
      {"a\xe3\x80\x80"
       "b.com/x",
       std::nullopt},               // ideographic space (Unicode white space)
      {"a_b.com/x", std::nullopt},  // not a domain, and no scheme
      {"-a.bc/x", std::nullopt},
      {"[::1/x", std::nullopt},  // no "]": not bare, and no scheme
      {"[zz]/x", std::nullopt},  // bare, but the http parse fails
      {"http://", std::nullopt},
      {"http://a b/", std::nullopt},
      {"just words", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The old $domain must be overwritten by a split and kept when there is none; title must
    // survive both.
    Json data = {{"url", c.url}, {"$domain", "old"}, {"title", "t"}};
    std::vector<Event> events(1);
    events[0].data = data;
    auto out = split_url_events(std::move(events));
    // Fatal, because out[0] is read next and must exist.
    ASSERT_EQ(out.size(), 1u);
    if (!c.parts) {
      EXPECT_EQ(out[0].data, data);
      continue;
    }
    Json expected = data;
    expected["$protocol"] = c.parts->protocol;
    expected["$domain"] = c.parts->domain;
    expected["$path"] = c.parts->path;
    expected["$params"] = c.parts->params;
    EXPECT_EQ(out[0].data, expected);
  }
}

TEST(SplitUrlTest, NonStringOrMissingUrlLeavesEventsAloneInOrder) {
  std::vector<Event> events(4);
  events[0].data = {{"url", 5}};
  events[1].data = {{"title", "a.bc"}};
  events[2].data = {{"url", "a.bc/x"}};
  events[3].data = {{"url", nullptr}};
  // The third event is the one that splits. Its id shows that the split changes the data and keeps
  // the rest of the event.
  events[2].id = 3;
  // Passed without std::move, because the originals are compared with the result below.
  auto out = split_url_events(events);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].data, events[0].data);
  EXPECT_EQ(out[1].data, events[1].data);
  EXPECT_EQ(out[2].id, 3);
  EXPECT_EQ(out[2].data.at("$domain"), "a.bc");
  EXPECT_EQ(out[3].data, events[3].data);
  EXPECT_TRUE(split_url_events({}).empty());
}

}  // namespace
}  // namespace qx::transform
