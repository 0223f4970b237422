// Request bodies and the spool that collects them: in memory up to the threshold, in an
// anonymous temporary file beyond it (from the first byte when the announced length is larger),
// the same bytes either way; and the form field reader over both kinds of body.
#include "server/http/body.h"

#include <gtest/gtest.h>

#include <string>

#include "server/http/multipart.h"
#include "tests/support/scoped_env.h"

namespace qx::server::http {
namespace {

// Builds request bodies through the spool and checks that the place where the bytes end up does
// not change what is read back. `spooled` pushes text through a `BodySpool` in slices and returns
// the finished `Body`, which `bytes_of` reads whole and `pieces_of` reads through a callback. The
// form field test lays multipart text over the same helpers, because a field read from a form is
// itself a `Body` that may lie in memory or in a file.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Steps of 7 run through the whole alphabet before repeating, and `i / 251` shifts the sequence
  // by one letter after 251 bytes, so lost or swapped pieces tend to show. At i = 251 the sum is
  // 1758, which leaves 16 and gives 'q' instead of 'p'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string pieces_of(const Body& body) {
  std::string out;
  auto r = body.read_pieces([&](std::string_view piece) -> Result<void, std::string> {
    out.append(piece);
    return {};
  });
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return out;
}

std::string bytes_of(const Body& body) {
  auto bytes = body.bytes();
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
  return bytes ? std::string(bytes->view()) : "";
}

// `step` must be above zero or the loop would not advance. Empty text skips the loop, so `finish`
// then runs on a spool that received no append. `announced` need not agree with the length of the
// text.
Body spooled(const std::string& text, uint64_t threshold, size_t step,
             std::optional<uint64_t> announced = std::nullopt) {
  BodySpool spool(threshold);
  if (announced) spool.expect(*announced);
  for (size_t i = 0; i < text.size(); i += step) {
    auto r = spool.append(std::string_view(text).substr(i, step));
    EXPECT_TRUE(r) << (r ? "" : r.error());
  }
  EXPECT_EQ(spool.size(), text.size());
  return std::move(spool).finish();
}

TEST(BodySpool, KeepsUpToTheThresholdInMemoryAndBeyondItInAFile) {
  struct Case {
    size_t size;
    size_t step;
    std::optional<uint64_t> announced;
    bool in_file;
  };
  // The threshold is inclusive: 100,000 bytes stay in memory and one more moves the body to a
  // file.
  const uint64_t threshold = 100'000;
  const std::vector<Case> cases = {
      {0, 1, std::nullopt, false},
      {100'000, 7'000, std::nullopt, false},
      {100'000, 100'000, 100'000, false},
      {100'001, 7'000, std::nullopt, true},
      {100'001, 100'001, 100'001, true},
      {300'000, 65'536, std::nullopt, true},
      {10, 10, 200'000, true},  // announced beyond: a file from the first byte
  };
  for (const auto& c : cases) {
    std::string text = pattern(c.size);
    Body body = spooled(text, threshold, c.step, c.announced);
    SCOPED_TRACE(c.size);
    EXPECT_EQ(body.in_file(), c.in_file);
    EXPECT_EQ(body.size(), text.size());
    EXPECT_EQ(bytes_of(body), text);
    EXPECT_EQ(pieces_of(body), text);
  }
}

TEST(BodySpool, NoTemporaryFolderIsAnErrorNamingTheStep) {
  qx::testing::ScopedEnv tmp("TMPDIR", "/nonexistent-qx-folder");
  BodySpool spool(4);
  // Three bytes fit under the threshold of 4, so no file is needed yet; the next two make 5 and
  // force its creation, which is where the error must appear.
  ASSERT_TRUE(spool.append("abc"));
  auto r = spool.append("de");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "could not create a temporary file for the request body: No such file or directory");
}

TEST(BodyPieces, AnErrorOfTheReceiverStopsTheReading) {
  // A threshold of 10 puts the body in a file, and 200,000 bytes are enough for the receiver to be
  // called at least twice. The count of 2 below shows that no piece follows the refused one.
  Body body = spooled(pattern(200'000), 10, 50'000);
  int calls = 0;
  auto r = body.read_pieces([&](std::string_view) -> Result<void, std::string> {
    if (++calls == 2) return Err(std::string("enough"));
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "enough");
  EXPECT_EQ(calls, 2);
}

// The closing line break belongs to the delimiter that follows, not to the content, so a caller
// must append another part or `--XyZ--`.
std::string part(const std::string& name, const std::string& content, bool file = false) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
         (file ? "; filename=\"b.json\"" : "") + "\r\n\r\n" + content + "\r\n";
}

TEST(ReadFormField, TheFirstPartOfTheNameInMemoryOrInAFileFromEitherKindOfBody) {
  const std::string type = "multipart/form-data; boundary=XyZ";
  const std::string big = pattern(150'000);
  const std::string form = part("other", pattern(90'000)) + part("buckets", big, true) +
                           part("buckets", "later") + "--XyZ--\r\n";
  for (bool body_in_file : {false, true}) {
    Body body = spooled(form, body_in_file ? 1000 : SIZE_MAX, 4096);
    ASSERT_EQ(body.in_file(), body_in_file);
    // The field has 150,000 bytes, so the second threshold is one byte short and sends it to a
    // file, independently of where the body itself lies.
    for (uint64_t threshold : {uint64_t{1'000'000}, uint64_t{149'999}}) {
      SCOPED_TRACE(std::to_string(body_in_file) + " " + std::to_string(threshold));
      auto field = read_form_field(body, type, "buckets", threshold);
      ASSERT_TRUE(field) << field.error().message;
      EXPECT_EQ(field->in_file(), threshold < big.size());
      EXPECT_EQ(bytes_of(*field), big);
    }
  }
  struct Refusal {
    std::string type;
    std::string body;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"multipart/form-data", form, "missing multipart boundary"},
      {type, part("bucketsx", "1") + "--XyZ--\r\n", "missing form field `buckets`"},
      {type, part("buckets", big), "multipart body ends before its closing boundary"},
  };
  for (const auto& r : refusals) {
    auto field = read_form_field(Body(r.body), r.type, "buckets");
    ASSERT_FALSE(field);
    EXPECT_EQ(field.error().status, 400);
    EXPECT_EQ(field.error().message, r.message);
  }
  // Set only now because the cases above need real temporary files. `Body(form)` is built straight
  // from a string, so the failure comes from keeping the field, and it counts as a server error,
  // 500, rather than a bad request.
  qx::testing::ScopedEnv tmp("TMPDIR", "/nonexistent-qx-folder");
  auto unkept = read_form_field(Body(form), type, "buckets", 1000);
  ASSERT_FALSE(unkept);
  EXPECT_EQ(unkept.error().status, 500);
}

}  // namespace
}  // namespace qx::server::http
