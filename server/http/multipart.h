// A streaming reader of multipart/form-data bodies (RFC 7578 over the RFC 2046 framing): the
// boundary comes from the Content-Type; each part's header block (at most 8 KiB) gives the
// `name` and `filename` of its Content-Disposition; the part's content is handed on in pieces
// as it arrives, never kept by the reader. Bytes can be fed in any slicing; the reader keeps
// only an undecided tail (a header block in progress, or bytes that may begin a delimiter).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "server/http/body.h"

namespace qx::server::http {

// The boundary parameter of a multipart/form-data Content-Type value (quoted or not).
// Errors: "missing multipart boundary", "invalid multipart boundary".
Result<std::string, std::string> multipart_boundary(std::string_view content_type);

struct FormPartInfo {
  std::string name;                     // of Content-Disposition; empty when it has none
  std::optional<std::string> filename;  // present for a file part
};

class MultipartReader {
 public:
  static constexpr size_t kMaxPartHeaders = 8 * 1024;

  struct Handlers {
    std::function<void(const FormPartInfo&)> begin;  // a part starts
    std::function<void(std::string_view)> data;      // a piece of its content
    std::function<void()> end;                       // it ended
  };

  MultipartReader(std::string boundary, Handlers handlers);

  // Reads the next bytes of the body. Errors (the body is malformed; the reader is then
  // spent): "multipart part headers exceed 8 KiB", "malformed multipart part headers",
  // "malformed multipart boundary line".
  Result<void, std::string> feed(std::string_view bytes);
  // The body has ended. Error: "multipart body ends before its closing boundary".
  Result<void, std::string> finish();
  // Feeds a whole body, from memory or from its file, and finishes.
  Result<void, std::string> read(const Body& body);

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kContent, kEpilogue };
  Result<void, std::string> process(std::string_view in);
  Result<void, std::string> begin_part(std::string_view headers);

  std::string delimiter_;  // "\r\n--" boundary
  Handlers handlers_;
  State state_ = State::kPreamble;
  bool at_start_ = true;  // nothing read yet: the first delimiter may lack its CRLF
  std::string carry_;     // undecided bytes of the last feed
};

struct FormFieldError {
  int status;  // 400: the form is malformed or lacks the field; 500: no temporary file
  std::string message;
};

// The content of the first part named `name` of a multipart/form-data body whose Content-Type
// is `content_type`: in memory up to `threshold`, beyond it in an anonymous temporary file, so
// that a large file part is not held in memory; every other part is skipped as it passes.
// Errors: those of multipart_boundary and of the reader, "missing form field `{name}`" (400),
// and those of BodySpool (500).
Result<Body, FormFieldError> read_form_field(const Body& body, std::string_view content_type,
                                             std::string_view name,
                                             uint64_t threshold = kDefaultSpoolThreshold);

}  // namespace qx::server::http
