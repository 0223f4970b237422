// The multipart/form-data reader: the same parts however the body is sliced, the boundary of
// a Content-Type, and the refusals of malformed bodies.
#include "server/http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx::server::http {
namespace {

// Drives a `MultipartReader` with slices of a chosen size and records what its callbacks report.
// `read_all` turns a start callback into a new `Seen`, adds content pieces to the latest one and
// marks it ended, then returns the parts with the first error, or an empty string on success. The
// tests repeat the same body with several slice sizes, so a delimiter or header cut at an awkward
// place must not change the outcome. The boundary parser is checked separately on header values.
struct Seen {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
  bool ended = false;
};

// Reads `body` fed in slices of `step` bytes; the parts seen and the first error.
std::pair<std::vector<Seen>, std::string> read_all(const std::string& body, size_t step) {
  std::vector<Seen> parts;
  // The content and end callbacks use `parts.back()`, so they rely on the reader reporting the
  // start of a part first.
  MultipartReader reader("b0und", {[&](const FormPartInfo& p) {
                                     parts.push_back({p.name, p.filename, "", false});
                                   },
                                   [&](std::string_view piece) { parts.back().content += piece; },
                                   [&] { parts.back().ended = true; }});
  // An empty body is not fed at all, which leaves it to `finish` to report the absent closing
  // boundary. An error from `feed` returns at once, without calling `finish`.
  for (size_t i = 0; i < body.size(); i += step) {
    if (auto r = reader.feed(std::string_view(body).substr(i, step)); !r) return {parts, r.error()};
  }
  if (auto r = reader.finish(); !r) return {parts, r.error()};
  return {parts, ""};
}

TEST(MultipartReader, GivesTheSamePartsHoweverTheBodyIsSliced) {
  // The text holds near misses: the boundary in the middle of a preamble line, `--b0un` at the
  // start of a content line, and the boundary again after the closing one. It also has spaces
  // after a boundary, a lower-case header name with an unquoted value, an empty part and a part
  // without headers.
  const std::string body =
      "preamble --b0und not yet\r\n"
      "--b0und\r\n"
      "Content-Disposition: form-data; name=\"buckets\"; filename=\"a;b \\\"c\\\".json\"\r\n"
      "Content-Type: application/json\r\n\r\n"
      "{\"x\":\"\r\n--b0un\"}\r\n"
      "--b0und  \r\n"
      "content-disposition: form-data; name=plain\r\n\r\n"
      "\r\n"
      "--b0und\r\n\r\n"
      "no headers\r\n"
      "--b0und--\r\nepilogue --b0und";
  // Step 1 cuts the delimiters at every byte, while 4096 exceeds the body and hands it over in one
  // call.
  for (size_t step : {1, 2, 3, 7, 13, 64, 4096}) {
    SCOPED_TRACE(step);
    auto [parts, error] = read_all(body, step);
    EXPECT_EQ(error, "");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "buckets");
    EXPECT_EQ(parts[0].filename, "a;b \"c\".json");
    EXPECT_EQ(parts[0].content, "{\"x\":\"\r\n--b0un\"}");
    EXPECT_EQ(parts[1].name, "plain");
    EXPECT_FALSE(parts[1].filename);
    EXPECT_EQ(parts[1].content, "");
    EXPECT_EQ(parts[2].name, "");
    EXPECT_EQ(parts[2].content, "no headers");
    for (const Seen& p : parts) EXPECT_TRUE(p.ended);
  }
}

TEST(MultipartReader, RefusesMalformedBodies) {
  const std::string part = "--b0und\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n";
  struct Case {
    std::string body;
    std::string error;
  };
  // The second header case has no blank line after its 9,000 letters, so the limit must hold for
  // headers that are still incomplete, before the reader complains of a missing end.
  const std::vector<Case> cases = {
      {part, "multipart body ends before its closing boundary"},
      {"", "multipart body ends before its closing boundary"},
      {"--b0und\r\nX: " + std::string(9000, 'h') + "\r\n\r\nv\r\n--b0und--",
       "multipart part headers exceed 8 KiB"},
      {"--b0und\r\nX: " + std::string(9000, 'h'), "multipart part headers exceed 8 KiB"},
      {"--b0und\r\nno colon here\r\n\r\nv\r\n--b0und--", "malformed multipart part headers"},
      {"--b0undX\r\n\r\nv\r\n--b0und--", "malformed multipart boundary line"},
  };
  for (const Case& c : cases) {
    for (size_t step : {1, 5, 100000}) {
      SCOPED_TRACE(c.body.substr(0, 60) + " / " + std::to_string(step));
      EXPECT_EQ(read_all(c.body, step).second, c.error);
    }
  }
}

TEST(MultipartBoundary, ComesFromTheContentType) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc").value_or("?"), "abc");
  // The parameter name is matched without regard to case, and a quoted value keeps its space and
  // semicolon.
  EXPECT_EQ(multipart_boundary("multipart/form-data;charset=x; BOUNDARY=\"a b;c\"").value_or("?"),
            "a b;c");
  EXPECT_EQ(multipart_boundary("multipart/form-data").error(), "missing multipart boundary");
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"\"").error(),
            "invalid multipart boundary");
  // At 71 characters the boundary is one longer than MIME allows.
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'x')).error(),
            "invalid multipart boundary");
}

}  // namespace
}  // namespace qx::server::http
