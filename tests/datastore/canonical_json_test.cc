#include "datastore/internal/canonical_json.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "datastore/internal/export.h"
#include "models/json/reader.h"
#include "models/json/writer.h"
#include "platform/atomic_file.h"
#include "tests/datastore/db_files.h"
#include "tests/support/temp_dir.h"

namespace qx::datastore {
namespace {

struct CanonicalJsonCase {
  std::string text;
  bool written_form;
};

// Valid JSON objects, in the written form or not.
const std::vector<CanonicalJsonCase>& cases() {
  static const std::vector<CanonicalJsonCase> table = {
      {R"({})", true},
      {R"({"a":1,"b":"x"})", true},
      {R"({"app":"firefox","title":"Page \"1\", with a\\b"})", true},
      {R"({"a":[1,-2,2.5,true,false,null,{"z":{}}],"b":[]})", true},
      {R"({"n":18446744073709551615,"m":-9223372036854775808})", false},  // keys not ascending
      {R"({"m":-9223372036854775808,"n":18446744073709551615})", true},
      {R"({"d":1e16,"e":1.25e17,"f":1e-7,"g":0.001,"h":2.0,"i":0.0,"j":-0.0})", true},
      {R"({"c":"\u0001\b\t\n\f\r\u001f","u":"ünï 😀","x":"/\u007f"})", false},  // \u007f
      {"{\"c\":\"\\u0001\\b\\t\\n\\f\\r\\u001f\",\"u\":\"ünï 😀\",\"x\":\"/\x7f\"}", true},
      {R"({"a":1,"a":2})", false},
      {R"({"b":1,"a":2})", false},
      {R"({ "a":1})", false},
      {R"({"a": 1})", false},
      {R"({"a":1E2})", false},
      {R"({"a":1e+16})", false},
      {R"({"a":1.50})", false},
      {R"({"a":-0})", false},
      {R"({"a":100000000000000000000})", false},
      {R"({"a":-9223372036854775809})", false},
      {R"({"a":"\u0041"})", false},
      {R"({"a":"\/"})", false},
      {R"({"a":"\u000A"})", false},
      {R"({"a\u0062":1})", false},  // keys with escapes take the general path
      {R"({"a":0.1,"b":1.5e-7,"c":123456789012345680.0})", false},
      {R"({"a":0.1,"b":1.5e-7,"c":1.2345678901234568e17})", true},
  };
  return table;
}

TEST(WrittenFormTest, AcceptsExactlyTheWriterOutput) {
  for (const CanonicalJsonCase& c : cases()) {
    models::json::Reader reader(c.text);
    models::Json value;
    ASSERT_TRUE(reader.read_object(value) && reader.finish()) << c.text;
    std::string rewritten = models::json::to_text(value);
    std::vector<JsonMember> members;
    bool accepted = scan_written_object(c.text, members);
    EXPECT_EQ(accepted, c.written_form) << c.text;
    if (accepted) {
      EXPECT_EQ(rewritten, c.text);
      ASSERT_EQ(members.size(), value.size());
      size_t i = 0;
      for (const auto& [key, member] : value.items()) {
        EXPECT_EQ(members[i].key, key);
        EXPECT_EQ(members[i].value, models::json::to_text(member));
        if (member.is_string()) {
          std::string content;
          unescape_written_string(members[i].value, content);
          EXPECT_EQ(content, member.get<std::string>());
        }
        ++i;
      }
    }
  }
}

TEST(WrittenFormTest, RefusesWhatIsNotAnObjectInWrittenForm) {
  std::vector<JsonMember> members;
  for (std::string text : {"[]", "1", "\"a\"", "", "{", "{}x", "{} ", "{\"a\":1,}", "{\"a\"}",
                           "{\"a\":\"\xff\"}", "{\"a\":\"\xed\xa0\x80\"}", "{\"a\":\"\xc0\xaf\"}",
                           "{\"a\":\"tab\there\"}", "{\"a\":tru}", "{\"a\":01}"}) {
    EXPECT_FALSE(scan_written_object(text, members)) << text;
    EXPECT_TRUE(members.empty());
  }
  std::string deep = "{\"a\":";
  for (int i = 0; i < 100; ++i) deep += "[";
  for (int i = 0; i < 100; ++i) deep += "]";
  EXPECT_FALSE(scan_written_object(deep + "}", members));
}

// Texts cut short or with a member that does not open with a quote: the scan stays inside the
// text (each is copied into a buffer of its exact size, so a read past it is caught) and
// refuses it.
TEST(WrittenFormTest, TruncatedOrUnquotedMembersStayInBoundsAndAreRefused) {
  std::vector<JsonMember> members;
  for (std::string text :
       {"{", "{\"a\":1,", "{\"a\":1,\"", "{\"a\":[1,", "{\"a\":{\"b\":", "{\"a\":\"x",
        "{\"a\":1,xb\":2}", "{\"a\":{x\":1}}", "{a\":1}", "{\"a\":1,\"b\":{\"c\":1,d\":2}}"}) {
    std::unique_ptr<char[]> exact(new char[text.size()]);
    std::memcpy(exact.get(), text.data(), text.size());
    EXPECT_FALSE(scan_written_object(std::string_view(exact.get(), text.size()), members)) << text;
    EXPECT_TRUE(members.empty());
  }
}

// Strings are passed sixteen bytes at a time up to the first byte that needs a look: such a
// byte at every offset of a long string is judged as the writer's output decides.
TEST(WrittenFormTest, LongStringsWithASpecialByteAtEveryOffset) {
  const std::vector<std::string> specials = {
      "\\\"", "\\u0001", "\\n", "\xc3\xa9", "\xf0\x9f\x98\x80", "\x01", "\xff",
      "\x7f", "\"",      "\\",  "\xc3"};
  std::vector<JsonMember> members;
  for (const std::string& special : specials) {
    for (size_t offset = 0; offset <= 40; ++offset) {
      std::string text = "{\"k\":\"" + std::string(offset, 'a') + special +
                         std::string(40 - offset, 'b') + "\",\"l\":1}";
      models::json::Reader reader(text);
      models::Json value;
      bool valid = reader.read_object(value) && reader.finish();
      bool written = valid && models::json::to_text(value) == text;
      EXPECT_EQ(scan_written_object(text, members), written) << text;
      if (written) {
        ASSERT_EQ(members.size(), 2u);
        EXPECT_EQ(members[1].value, "1");
      }
    }
  }
}

// Rows whose text is copied as it is and rows that are read and written again give the same
// exports: every case is stored as given in one store and rewritten by the writer in another.
TEST(WrittenFormTest, ExportsAgreeWithTheGeneralPath) {
  qx::testing::TempDir dir;
  const int64_t t = int64_t{1'700'000'000} * 1'000'000'000;
  auto exports = [&](bool rewrite) {
    std::string name = rewrite ? "rewritten" : "given";
    testing::DirectStore store(dir / (name + ".db"));
    store.add_bucket(testing::make_bucket("b"));
    int64_t i = 0;
    for (const CanonicalJsonCase& c : cases()) {
      models::json::Reader reader(c.text);
      models::Json value;
      EXPECT_TRUE(reader.read_object(value) && reader.finish());
      std::string data = rewrite ? models::json::to_text(value) : c.text;
      auto s = store.connection().prepare(
          "INSERT INTO events(bucketrow, starttime, endtime, data) VALUES (?1, ?2, ?3, ?4)");
      int64_t start = t + i++ * 1'000'000'007;
      EXPECT_TRUE(s && s->bind(1, *store.instance().buckets.at("b").bid) && s->bind(2, start) &&
                  s->bind(3, start + 1'500'000'001) && s->bind(4, std::string_view(data)) &&
                  s->execute());
    }
    store.reload();
    std::vector<std::string> out;
    for (int kind = 0; kind < 3; ++kind) {
      std::filesystem::path path = dir / (name + std::to_string(kind));
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      BufferedFileWriter writer(fd);
      // A start inside the events cuts them in the third export.
      std::optional<models::Instant> from;
      if (kind == 2) from = testing::at_nanos(t + 700'000'000);
      StoreResult<void> r =
          kind == 0 ? write_bucket_events_json(store.connection(), store.instance().schema_version,
                                               store.instance().buckets.at("b"), writer)
                    : write_events_csv(store.connection(), store.instance().schema_version,
                                       store.instance().buckets, "b", from, std::nullopt,
                                       std::nullopt, writer);
      EXPECT_TRUE(r.has_value());
      EXPECT_TRUE(writer.flush().has_value());
      ::close(fd);
      out.push_back(platform::read_file(path).value());
    }
    return out;
  };
  std::vector<std::string> given = exports(false);
  std::vector<std::string> rewritten = exports(true);
  ASSERT_EQ(given.size(), rewritten.size());
  for (size_t i = 0; i < given.size(); ++i) EXPECT_EQ(given[i], rewritten[i]) << "export " << i;
}

}  // namespace
}  // namespace qx::datastore
