/*
 * Tests parse_url with two tables: input that must parse, with the parts expected, and input that
 * must be refused, with the exact error. The expected parts are in normalised form, so the first
 * table also fixes lower-casing, percent-encoding, host conversion and the removal of dot
 * segments. Each row runs under a trace that names its input. A fatal check ends the test at the
 * first row that fails it, so later rows of that table are then not reached.
 */
#include "transform/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qx::transform {
namespace {

struct UrlCase {
  const char* input;
  const char* scheme;
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  const char* path;
  std::optional<std::string> query;
};

// Converts to an empty optional of either type, so one word serves for host, port and query.
const std::nullopt_t none = std::nullopt;

// IPv4 parts may be decimal, octal after a leading 0 or hexadecimal after 0x, and the last part
// fills all the bytes that remain. So 0x7f.1 is 127 and then 1 spread over three bytes, which is
// 127.0.0.1. The single number 2130706433 is 127 * 16777216 + 1, the same address.
TEST(UrlTest, ParsesTable) {
  const UrlCase cases[] = {
      // Scheme and host case, default ports, white space.
      {"http://example.com/", "http", "example.com", none, "/", none},
      {"HTTP://EXAMPLE.COM", "http", "example.com", none, "/", none},
      {"  http://a.bc/x \n", "http", "a.bc", none, "/x", none},
      {"ht\ttp://a.\nb\rc/", "http", "a.bc", none, "/", none},
      {"http://a.bc:80/", "http", "a.bc", none, "/", none},
      {"http://a.bc:0080/", "http", "a.bc", none, "/", none},
      {"https://a.bc:443", "https", "a.bc", none, "/", none},
      {"ws://a:80/", "ws", "a", none, "/", none},
      {"wss://a:443/", "wss", "a", none, "/", none},
      {"ftp://a:21/", "ftp", "a", none, "/", none},
      {"http://a.bc:443/", "http", "a.bc", 443, "/", none},
      {"https://a.bc:8080/", "https", "a.bc", 8080, "/", none},
      {"http://a.bc:/", "http", "a.bc", none, "/", none},
      {"foo://h:80/", "foo", "h", 80, "/", none},
      // Slashes and credentials of special URLs.
      {"http:a.bc/x", "http", "a.bc", none, "/x", none},
      {"http:///a.bc/x", "http", "a.bc", none, "/x", none},
      {"https:\\\\a.bc\\x\\y", "https", "a.bc", none, "/x/y", none},
      {"http://user:pw@a.bc/x", "http", "a.bc", none, "/x", none},
      {"http://a@b@c.de/", "http", "c.de", none, "/", none},
      // Host percent-decoding and IDNA.
      {"http://%41.com/", "http", "a.com", none, "/", none},
      {"http://a%2Eb/", "http", "a.b", none, "/", none},
      {"http://Bücher.de/", "http", "xn--bcher-kva.de", none, "/", none},
      {"http://B%C3%BCcher.de/", "http", "xn--bcher-kva.de", none, "/", none},
      {"http://XN--BCHER-KVA.de/", "http", "xn--bcher-kva.de", none, "/", none},
      {"http://faß.de/", "http", "xn--fa-hia.de", none, "/", none},  // non-transitional
      {"http://ＡＢＣ.com/", "http", "abc.com", none, "/", none},    // full-width letters
      {"http://a\xc2\xad"
       "b.com/",
       "http", "ab.com", none, "/", none},                      // soft hyphen goes
      {"http://-a-.com/", "http", "-a-.com", none, "/", none},  // hyphens not checked
      {"http://a_b.com/", "http", "a_b.com", none, "/", none},  // no STD3 rules
      {"http://a..b/", "http", "a..b", none, "/", none},        // no DNS length check
      {"http://a.b./", "http", "a.b.", none, "/", none},
      // IPv4 forms.
      {"http://127.0.0.1/", "http", "127.0.0.1", none, "/", none},
      {"http://0x7f.1/", "http", "127.0.0.1", none, "/", none},
      {"http://0X7F.0.0.1/", "http", "127.0.0.1", none, "/", none},
      {"http://2130706433/", "http", "127.0.0.1", none, "/", none},
      {"http://0177.0.0.1/", "http", "127.0.0.1", none, "/", none},
      {"http://127.1/", "http", "127.0.0.1", none, "/", none},
      {"http://192.168.1/", "http", "192.168.0.1", none, "/", none},
      {"http://1.2.3.4./", "http", "1.2.3.4", none, "/", none},
      {"http://0x.0x.0/", "http", "0.0.0.0", none, "/", none},
      {"http://4294967295/", "http", "255.255.255.255", none, "/", none},
      {"http://%31%32%37.0.0.1/", "http", "127.0.0.1", none, "/", none},
      {"http://foo.bar.1a/", "http", "foo.bar.1a", none, "/", none},  // not a number
      // IPv6 forms and their compressed serialisation.
      {"http://[::1]/", "http", "[::1]", none, "/", none},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http", "[::1]", 8080, "/", none},
      {"http://[2001:DB8::1]/", "http", "[2001:db8::1]", none, "/", none},
      {"http://[1:0:0:2:0:0:0:3]/", "http", "[1:0:0:2::3]", none, "/", none},
      {"http://[1:0:0:2:3:0:0:4]/", "http", "[1::2:3:0:0:4]", none, "/", none},
      {"http://[1:0:1:0:1:0:1:0]/", "http", "[1:0:1:0:1:0:1:0]", none, "/", none},
      {"http://[1:2:3:4:5:6:7:8]/", "http", "[1:2:3:4:5:6:7:8]", none, "/", none},
      {"http://[::]/", "http", "[::]", none, "/", none},
      {"http://[1::]/", "http", "[1::]", none, "/", none},
      {"http://[0001:0002::0003]/", "http", "[1:2::3]", none, "/", none},
      {"http://[::ffff:192.168.0.1]/", "http", "[::ffff:c0a8:1]", none, "/", none},
      {"http://[::127.0.0.1]/", "http", "[::7f00:1]", none, "/", none},
      // Paths: dot segments, percent-encoding, backslashes.
      {"http://a/b/c/./../d", "http", "a", none, "/b/d", none},
      {"http://a/b/%2e/c", "http", "a", none, "/b/c", none},
      {"http://a/b/%2E%2e/c", "http", "a", none, "/c", none},
      {"http://a/b/.%2E/c", "http", "a", none, "/c", none},
      {"http://a/b/%2e./c", "http", "a", none, "/c", none},
      {"http://a/..", "http", "a", none, "/", none},
      {"http://a/../../x", "http", "a", none, "/x", none},
      {"http://a/b/..", "http", "a", none, "/", none},
      {"http://a/b/.", "http", "a", none, "/b/", none},
      {"http://a/b/..?q", "http", "a", none, "/", "q"},
      {"http://a/b\\..\\c", "http", "a", none, "/c", none},
      {"http://a/.../x", "http", "a", none, "/.../x", none},
      {"http://a/%2e%2f..", "http", "a", none, "/%2e%2f..", none},  // %2f separates nothing
      {"http://a/ b\"<>`{}", "http", "a", none, "/%20b%22%3C%3E%60%7B%7D", none},
      {"http://a/ü", "http", "a", none, "/%C3%BC", none},
      {"http://a/%zz%41", "http", "a", none, "/%zz%41", none},  // kept as written
      {"http://a", "http", "a", none, "/", none},
      // Queries and fragments.
      {"http://a/?", "http", "a", none, "/", ""},
      {"http://a?b=1&c", "http", "a", none, "/", "b=1&c"},
      {"http://a/?x y'\"<>`", "http", "a", none, "/", "x%20y%27%22%3C%3E`"},
      {"http://a/?é", "http", "a", none, "/", "%C3%A9"},
      {"http://a/?q#f?g", "http", "a", none, "/", "q"},
      {"http://a/#?q", "http", "a", none, "/", none},
      {"http://a/p#f", "http", "a", none, "/p", none},
      // Non-special URLs: opaque hosts and opaque paths.
      {"foo://Host/x", "foo", "Host", none, "/x", none},
      {"foo://hé/", "foo", "h%C3%A9", none, "/", none},
      {"foo://h", "foo", "h", none, "", none},
      {"foo://h?q'", "foo", "h", none, "", "q'"},
      {"foo:/a/../b", "foo", none, none, "/b", none},
      {"foo:///x", "foo", "", none, "/x", none},
      {"mailto:x@y.com", "mailto", none, none, "x@y.com", none},
      {"localhost:8080/x", "localhost", none, none, "8080/x", none},
      {"javascript:alert(1)", "javascript", none, none, "alert(1)", none},
      {"data:text/plain,a b,c?d#e", "data", none, none, "text/plain,a b,c", "d"},
      {"a+b-c.d:x", "a+b-c.d", none, none, "x", none},
      {"urn:\x01ü", "urn", none, none, "%01%C3%BC", none},
      // File URLs.
      {"file:///etc/passwd", "file", "", none, "/etc/passwd", none},
      {"file://localhost/etc", "file", "", none, "/etc", none},
      {"file://Server/share", "file", "server", none, "/share", none},
      {"file:/x", "file", "", none, "/x", none},
      {"file:x", "file", "", none, "/x", none},
      {"file:///C:/x/../..", "file", "", none, "/C:/", none},
      {"file:///C|/x", "file", "", none, "/C:/x", none},
      {"file://C:/x", "file", "", none, "/C:/x", none},
      {"file:C|/x", "file", "", none, "/C:/x", none},
      {"file:\\\\h\\p", "file", "h", none, "/p", none},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    // Fatal, because the checks below read the value. The error is printed as its number.
    ASSERT_TRUE(url.has_value()) << static_cast<int>(url.error());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    // For /b/c/./../d the single dot is skipped and the double dot removes c, which leaves /b/d.
    // Double dots at the root change nothing, and they do not remove a drive letter: /C:/x/../..
    // ends as /C:/.
    EXPECT_EQ(url->path, c.path);
    // Encoding differs from the path: a backtick becomes %60 there but stays as it is here. A
    // single quote is encoded in an http query and kept in a foo one.
    EXPECT_EQ(url->query, c.query);
  }
}

TEST(UrlTest, RefusesTable) {
  struct Bad {
    const char* input;
    UrlError error;
  };
  const Bad cases[] = {
      {"", UrlError::kMissingScheme},
      {"   ", UrlError::kMissingScheme},
      {"a.bc/page", UrlError::kMissingScheme},
      {"//a.bc", UrlError::kMissingScheme},
      {"1http://a", UrlError::kMissingScheme},
      {"ht tp://a", UrlError::kMissingScheme},
      {"http", UrlError::kMissingScheme},
      {"http://", UrlError::kHostMissing},
      {"http:///", UrlError::kHostMissing},
      {"http://user@/x", UrlError::kHostMissing},
      {"http://:80/", UrlError::kHostMissing},
      {"http://a:65536/", UrlError::kInvalidPort},
      {"http://a:99999999999999999999/", UrlError::kInvalidPort},
      {"http://a:1x/", UrlError::kInvalidPort},
      {"http://a:-1/", UrlError::kInvalidPort},
      {"foo://h:x/", UrlError::kInvalidPort},
      // Forbidden host and domain code points.
      {"http://a b/", UrlError::kInvalidHost},
      {"http://a<b/", UrlError::kInvalidHost},
      {"http://a^b/", UrlError::kInvalidHost},
      {"http://a|b/", UrlError::kInvalidHost},
      {"http://a%b/", UrlError::kInvalidHost},
      {"http://a%25b/", UrlError::kInvalidHost},
      {"http://ex%00ample.com/", UrlError::kInvalidHost},
      {"http://a%20b/", UrlError::kInvalidHost},
      {"http://a%7Fb/", UrlError::kInvalidHost},
      {"http://a\x01"
       "b/",
       UrlError::kInvalidHost},
      {"foo://a b/", UrlError::kInvalidHost},
      {"foo://a<b/", UrlError::kInvalidHost},
      {"foo://a^b/", UrlError::kInvalidHost},
      // IDNA refusals.
      {"http://%C2%AD/", UrlError::kInvalidHost},  // maps to nothing
      {"http://\xd7\x90"
       "b.com/",
       UrlError::kInvalidHost},  // bidi rule
      {"http://a\xe2\x80\x8d"
       "b.com/",
       UrlError::kInvalidHost},                               // joiner out of context
      {"http://xn--a.com/", UrlError::kInvalidHost},          // bad punycode
      {"http://%ff.com/", UrlError::kInvalidHost},            // not UTF-8
      {"http://a\xef\xbf\xbd.com/", UrlError::kInvalidHost},  // U+FFFD
      // IPv4 refusals: hosts that end in a number must be addresses.
      {"http://1.2.3.256/", UrlError::kInvalidHost},
      {"http://256.0.0.1/", UrlError::kInvalidHost},
      {"http://1.2.3.4.5/", UrlError::kInvalidHost},
      {"http://4294967296/", UrlError::kInvalidHost},
      {"http://0x100000000/", UrlError::kInvalidHost},
      {"http://foo.09/", UrlError::kInvalidHost},
      {"http://foo.0x4/", UrlError::kInvalidHost},
      {"http://09.1/", UrlError::kInvalidHost},
      {"http://1.2.3.08/", UrlError::kInvalidHost},
      // IPv6 refusals.
      {"http://[::1/", UrlError::kInvalidHost},
      {"http://[/", UrlError::kInvalidHost},
      {"http://[]/", UrlError::kInvalidHost},
      {"http://[:1]/", UrlError::kInvalidHost},
      {"http://[1::2::3]/", UrlError::kInvalidHost},
      {"http://[1:2:3:4:5:6:7]/", UrlError::kInvalidHost},
      {"http://[1:2:3:4:5:6:7:8:9]/", UrlError::kInvalidHost},
      {"http://[::1:2:3:4:5:6:7:8]/", UrlError::kInvalidHost},
      {"http://[12345::]/", UrlError::kInvalidHost},
      {"http://[1:]/", UrlError::kInvalidHost},
      {"http://[g::]/", UrlError::kInvalidHost},
      {"http://[::1.2.3]/", UrlError::kInvalidHost},
      {"http://[::1.2.3.4.5]/", UrlError::kInvalidHost},
      {"http://[::01.2.3.4]/", UrlError::kInvalidHost},
      {"http://[::1.2.3.256]/", UrlError::kInvalidHost},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", UrlError::kInvalidHost},
      {"http://[::1]x/", UrlError::kInvalidHost},
      {"foo://[::1/", UrlError::kInvalidHost},
      {"file://a b/", UrlError::kInvalidHost},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    // Fatal, because error() is read next. The message is built only when parsing succeeded, so
    // reading the host and path in it is valid.
    ASSERT_FALSE(url.has_value()) << url->host.value_or("(no host)") << " " << url->path;
    EXPECT_EQ(url.error(), c.error);
  }
}

}  // namespace
}  // namespace qx::transform
