#include "models/json/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::models::json {
namespace {

// The one quoting of strings in messages and debug texts, in both styles.
TEST(DebugQuote, EscapesByStyle) {
  struct Case {
    std::string text;
    const char* controls;     // DebugQuote::kControls
    const char* unprintable;  // DebugQuote::kUnprintable
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain 'text'", R"("plain 'text'")", R"("plain 'text'")"},
      {std::string("a\"b\\c\td\re\nf\0g", 13), R"("a\"b\\c\td\re\nf\0g")",
       R"("a\"b\\c\td\re\nf\0g")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")", R"("\u{1}\u{1f}\u{7f}")"},
      // C1 controls are escaped; U+00A0 and other text stays.
      {"\xc2\x80\xc2\x85\xc2\x9f\xc2\xa0", "\"\\u{80}\\u{85}\\u{9f}\xc2\xa0\"",
       "\"\\u{80}\\u{85}\\u{9f}\xc2\xa0\""},
      {"caf\xc3\xa9 \xf0\x9f\x92\xa9", "\"caf\xc3\xa9 \xf0\x9f\x92\xa9\"",
       "\"caf\xc3\xa9 \xf0\x9f\x92\xa9\""},
      // Invisible format characters: U+00AD, U+200B, U+202E, U+2064, U+FEFF.
      {"\xc2\xad|\xe2\x80\x8b|\xe2\x80\xae|\xe2\x81\xa4|\xef\xbb\xbf",
       "\"\xc2\xad|\xe2\x80\x8b|\xe2\x80\xae|\xe2\x81\xa4|\xef\xbb\xbf\"",
       R"("\u{ad}|\u{200b}|\u{202e}|\u{2064}|\u{feff}")"},
      // Bytes that are not UTF-8, one by one: stray, truncated, overlong, surrogate.
      {"a\xff"
       "b",
       "\"a\xff"
       "b\"",
       R"("a\u{fffd}b")"},
      {"\xe2\x82", "\"\xe2\x82\"", R"("\u{fffd}\u{fffd}")"},
      {"\xc0\x80", "\"\xc0\x80\"", R"("\u{fffd}\u{fffd}")"},
      {"\xed\xa0\x80", "\"\xed\xa0\x80\"", R"("\u{fffd}\u{fffd}\u{fffd}")"},
      // A C1 control after a stray byte is still one.
      {"\x80\xc2\x85", "\"\x80\\u{85}\"", R"("\u{fffd}\u{85}")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(debug_quote(c.text), c.controls);
    EXPECT_EQ(debug_quote(c.text, DebugQuote::kUnprintable), c.unprintable);
    std::string out = "x=";
    append_debug_quote(c.text, out, DebugQuote::kUnprintable);
    EXPECT_EQ(out, std::string("x=") + c.unprintable);
  }
}

}  // namespace
}  // namespace qx::models::json
