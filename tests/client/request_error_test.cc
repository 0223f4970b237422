/*
 * Pins the exact texts a RequestError produces and the status it reports. Errors come from the
 * factories for failed statuses and undecodable bodies, or from setting the fields of a default
 * object by hand. text() is the short form, with kind and URL, while debug() adds the cause, and
 * status_code() has a value just for status errors. The strings are compared whole, so a change of
 * wording or punctuation fails here.
 */
#include "client/request_error.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::client {
namespace {

TEST(RequestError, TextNamesTheKindAndTheUrl) {
  const std::string url = "http://127.0.0.1:5600/api/0/buckets/x";
  // The kind is left at its default, which reads as a failed sending. The cause and the connect
  // flag are set to show that text() leaves them out.
  RequestError sending;
  sending.url = url;
  sending.cause = "Failed to connect to 127.0.0.1 port 5600: Connection refused";
  sending.connect = true;
  // With no URL set, the "for url (...)" part is dropped altogether.
  RequestError builder;
  builder.kind = RequestErrorKind::kBuilder;
  // The hundreds digit decides between client and server error even for codes without a known
  // reason: 499 is still a client error and 599 a server error.
  const struct {
    RequestError error;
    std::string text;
  } cases[] = {
      {RequestError::status_error(404, url),
       "HTTP status client error (404 Not Found) for url (" + url + ")"},
      {RequestError::status_error(400, url),
       "HTTP status client error (400 Bad Request) for url (" + url + ")"},
      {RequestError::status_error(499, url),
       "HTTP status client error (499 <unknown status code>) for url (" + url + ")"},
      {RequestError::status_error(500, url),
       "HTTP status server error (500 Internal Server Error) for url (" + url + ")"},
      {RequestError::status_error(599, url),
       "HTTP status server error (599 <unknown status code>) for url (" + url + ")"},
      {sending, "error sending request for url (" + url + ")"},
      {RequestError::decode_error(url, "trailing characters at line 1 column 3"),
       "error decoding response body for url (" + url + ")"},
      {builder, "builder error"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// Quotes inside the cause come out escaped, so the source stays one quoted string. A status error
// has no cause, and its source field is left out rather than printed empty.
TEST(RequestError, DebugTextCarriesKindUrlAndCause) {
  RequestError e = RequestError::decode_error("http://h/x", "invalid type: \"a\"");
  EXPECT_EQ(e.debug(),
            "RequestError { kind: Decode, url: \"http://h/x\", source: \"invalid type: \\\"a\\\"\" "
            "}");
  EXPECT_EQ(RequestError::status_error(503, "http://h/").debug(),
            "RequestError { kind: Status(503), url: \"http://h/\" }");
}

// A default error and a decode error give nullopt, not 0, so callers can compare the result with a
// code directly.
TEST(RequestError, StatusCodeOnlyForStatusErrors) {
  EXPECT_EQ(RequestError::status_error(404, "u").status_code(), 404);
  EXPECT_TRUE(RequestError::status_error(404, "u").is_status());
  EXPECT_EQ(RequestError::decode_error("u", "c").status_code(), std::nullopt);
  EXPECT_EQ(RequestError{}.status_code(), std::nullopt);
}

}  // namespace
}  // namespace qx::client
