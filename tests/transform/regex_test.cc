/*
 * Checks Regex on PCRE2: compiling returns either a pattern or an error with message and offset,
 * and searching returns match, no match or an error. Tables cover Unicode matching and UTF-8
 * validation. The other tests cover the match limit, bad subjects, moves and searching one pattern
 * from several threads. Searches take plain text or a Subject, and both must agree.
 */
#include "transform/regex.h"

#include <gtest/gtest.h>
#include <pcre2.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/transform/regex_helpers.h"

namespace qx::transform {
namespace {

using testing::outcome;

TEST(RegexTest, SearchIsUnanchoredAndUnicodeAware) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool found;
  };
  const Case cases[] = {
      {"a", "cat", true},
      {"^a", "cat", false},
      {"t$", "cat", true},
      {"", "anything", true},
      {"(?i)ÉCOLE", "une école", true},
      {"ÉCOLE", "une école", false},
      {"^\\w+$", "élève", true},  // UCP: \w takes accented letters
      {"^.$", "ü", true},         // UTF: one character, not two bytes
      {"\\bfoo\\b", "xfoo", false},
      {"(?<=a)b", "ab", true},  // look-behind is supported
      {"(a)\\1", "aa", true},   // back-references too
      {"x", "", false},
  };
  for (const Case& c : cases) {
    auto regex = Regex::compile(c.pattern);
    ASSERT_TRUE(regex.has_value()) << c.pattern;
    // Having a value means the search ran; the value itself says whether it matched. Checking the
    // two apart keeps an engine error from passing as no match.
    auto hit = regex->search(std::string(c.subject));
    ASSERT_TRUE(hit.has_value()) << c.pattern;
    EXPECT_EQ(*hit, c.found) << c.pattern << " in " << c.subject;
    // The checked subject gives the same answer.
    std::string subject = c.subject;
    auto checked = regex->search(Subject(subject));
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(*checked, c.found) << c.pattern;
  }
}

TEST(RegexTest, CompileErrorCarriesMessageOffsetAndDebugText) {
  auto regex = Regex::compile("(");
  ASSERT_FALSE(regex.has_value());
  EXPECT_EQ(regex.error().message, "missing closing parenthesis");
  EXPECT_EQ(regex.error().offset, 1u);
  EXPECT_EQ(regex.error().text(), "missing closing parenthesis at offset 1");
  EXPECT_EQ(regex.error().debug(),
            "CompileError { offset: 1, message: \"missing closing parenthesis\" }");

  EXPECT_EQ((RegexCompileError{"say \"x\"\\\n", 0}).debug(),
            "CompileError { offset: 0, message: \"say \\\"x\\\"\\\\\\n\" }");

  // The byte 0xff never occurs in UTF-8, so compiling must fail; the test leaves the wording open.
  auto bad_utf8 = Regex::compile("\xff");
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_FALSE(bad_utf8.error().message.empty());
}

TEST(RegexTest, BacktrackingLimitIsAnError) {
  // The nested repeats can split a run of a's in exponentially many ways, and the final b makes
  // each of them fail at $. With 40 a's the search hits the match limit, which must not be
  // reported as no match.
  auto regex = Regex::compile("(a+)+$");
  ASSERT_TRUE(regex.has_value());
  std::string subject(40, 'a');
  subject += 'b';
  auto hit = regex->search(subject);
  ASSERT_FALSE(hit.has_value());
  EXPECT_EQ(hit.error().code, PCRE2_ERROR_MATCHLIMIT);
  EXPECT_EQ(hit.error().message, "match limit exceeded");

  // A limit that is high enough lets a small search finish.
  auto small = Regex::compile("(a+)+$", Regex::Options{100});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(outcome(small->search("aaa")), "match");
  // The same limit of 100 is enough for aaa but not for the long subject.
  EXPECT_FALSE(small->search(subject).has_value());
}

TEST(RegexTest, InvalidUtf8SubjectIsAnErrorEvenWhenChecked) {
  auto regex = Regex::compile("a");
  ASSERT_TRUE(regex.has_value());
  // The byte 0xc3 starts a two-byte character that is cut off here. The a before it would match,
  // yet the whole subject has to be valid.
  const std::string bad = "a\xc3";
  EXPECT_FALSE(regex->search(bad).has_value());
  Subject subject(bad);
  EXPECT_FALSE(subject.valid_utf8());
  EXPECT_FALSE(regex->search(subject).has_value());
}

TEST(RegexTest, Utf8Validation) {
  struct Case {
    // A std::string built with a length keeps the NUL row whole; a C string would end after the a.
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},              // é
      {"\xf0\x9f\x92\xa9", true},      // U+1F4A9
      {"\xc0\xaf", false},             // overlong
      {"\xe0\x80\xaf", false},         // overlong
      {"\xed\xa0\x80", false},         // surrogate
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xc3", false},                 // truncated
      {"\x80", false},                 // stray continuation
      {std::string("a\0b", 3), true},  // NUL is a character
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(RegexTest, MovedRegexKeepsWorking) {
  auto compiled = Regex::compile("b+");
  ASSERT_TRUE(compiled.has_value());
  Regex moved = std::move(*compiled);
  EXPECT_EQ(moved.pattern(), "b+");
  EXPECT_EQ(outcome(moved.search("abba")), "match");
  Regex other = *Regex::compile("z");
  // Move assignment here replaces a regex that already holds a compiled pattern.
  other = std::move(moved);
  EXPECT_EQ(outcome(other.search("abba")), "match");
}

TEST(RegexTest, OnePatternSearchedFromManyThreads) {
  auto regex = Regex::compile("needle\\d+");
  ASSERT_TRUE(regex.has_value());
  std::vector<std::thread> threads;
  std::vector<int> found(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Odd i ends in needle7 and matches, even i has no digit after needle. So 1000 of the 2000
        // searches match in each thread.
        std::string subject = "hay " + std::to_string(i) + (i % 2 ? " needle7" : " needle");
        auto hit = regex->search(subject);
        if (hit && *hit) ++found[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n : found) EXPECT_EQ(n, 1000);
}

}  // namespace
}  // namespace qx::transform
