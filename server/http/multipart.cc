/*
 * Parses multipart form data as a state machine that accepts the body in pieces cut at any byte,
 * and pulls single fields out of it. process goes from the preamble through delimiter, headers and
 * content, then back to the delimiter, until the closing one; state_ says where it stands. Bytes
 * it cannot decide on yet go to carry_, and feed joins them to the next piece. finish must follow
 * the last feed, as it is what notices a body cut short.
 */
#include "server/http/multipart.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "server/http/headers.h"

namespace qx::server::http {

namespace {

// Splits "a; b=c; d=\"e;f\"" at the semicolons outside quotes.
template <class F>
void for_each_param(std::string_view text, F f) {
  size_t start = 0;
  bool quoted = false;
  // Runs one step past the last character, so that the final parameter, which has no ';' behind
  // it, is handed over too.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size()) {
      char c = text[i];
      // The character after a backslash is skipped, so that an escaped quote does not end the
      // quoted text.
      if (quoted && c == '\\') {
        ++i;
        continue;
      }
      if (c == '"') quoted = !quoted;
      if (c != ';' || quoted) continue;
    }
    f(trim_ows(text.substr(start, i - start)));
    start = i + 1;
  }
}

// The value of a parameter: a token, or a quoted string with backslash escapes removed.
std::string param_value(std::string_view v) {
  // The length test keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  v = v.substr(1, v.size() - 2);
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

}  // namespace

Result<std::string, std::string> multipart_boundary(std::string_view content_type) {
  std::optional<std::string> boundary;
  bool first = true;
  for_each_param(content_type, [&](std::string_view p) {
    if (std::exchange(first, false)) return;  // the media type
    size_t eq = p.find('=');
    if (eq == std::string_view::npos || boundary) return;
    if (iequals(trim_ows(p.substr(0, eq)), "boundary"))
      boundary = param_value(trim_ows(p.substr(eq + 1)));
  });
  if (!boundary) return Err(std::string("missing multipart boundary"));
  // RFC 2046 allows 1 to 70 characters and no space at the end. Trimming already took unquoted
  // blanks, so only a quoted value can end in one.
  if (boundary->empty() || boundary->size() > 70 || boundary->back() == ' ') {
    return Err(std::string("invalid multipart boundary"));
  }
  return std::move(*boundary);
}

// The line break before a boundary belongs to the delimiter, so it is not handed out as content.
MultipartReader::MultipartReader(std::string boundary, Handlers handlers)
    : delimiter_("\r\n--" + boundary), handlers_(std::move(handlers)) {}

Result<void, std::string> MultipartReader::feed(std::string_view bytes) {
  if (carry_.empty()) return process(bytes);
  carry_.append(bytes);
  // carry_ is emptied into a local first, because process reads through a view of its input while
  // it assigns carry_ anew.
  std::string joined = std::move(carry_);
  carry_.clear();
  return process(joined);
}

Result<void, std::string> MultipartReader::finish() {
  if (state_ != State::kEpilogue) {
    return Err(std::string("multipart body ends before its closing boundary"));
  }
  return {};
}

Result<void, std::string> MultipartReader::read(const Body& body) {
  if (auto fed = body.read_pieces([this](std::string_view piece) { return feed(piece); }); !fed) {
    return fed;
  }
  return finish();
}

// Takes the header block without its blank line, empty for a part that has no fields. Only
// Content-Disposition is read; other lines just need a name and a colon.
Result<void, std::string> MultipartReader::begin_part(std::string_view headers) {
  FormPartInfo info;
  while (!headers.empty()) {
    size_t eol = headers.find("\r\n");
    std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Err(std::string("malformed multipart part headers"));
    }
    if (!iequals(trim_ows(line.substr(0, colon)), "Content-Disposition")) continue;
    bool first = true;
    for_each_param(line.substr(colon + 1), [&](std::string_view p) {
      if (std::exchange(first, false)) return;  // "form-data"
      size_t eq = p.find('=');
      if (eq == std::string_view::npos) return;
      std::string_view key = trim_ows(p.substr(0, eq));
      std::string value = param_value(trim_ows(p.substr(eq + 1)));
      if (iequals(key, "name")) info.name = std::move(value);
      if (iequals(key, "filename")) info.filename = std::move(value);
    });
  }
  if (handlers_.begin) handlers_.begin(info);
  return {};
}

Result<void, std::string> MultipartReader::process(std::string_view in) {
  const std::string_view delim = delimiter_;
  const std::string_view dashes = delim.substr(2);  // "--" boundary
  for (;;) {
    switch (state_) {
      case State::kPreamble: {
        if (at_start_) {
          // The first boundary may open the body with no line break before it, so the start is
          // compared with dashes alone. A shorter input that matches so far, such as "--A" for
          // "--AB", waits for more.
          if (in.size() < dashes.size() && dashes.substr(0, in.size()) == in) {
            carry_.assign(in);
            return {};
          }
          at_start_ = false;
          if (in.substr(0, dashes.size()) == dashes) {
            in.remove_prefix(dashes.size());
            state_ = State::kAfterDelimiter;
            continue;
          }
        }
        size_t at = in.find(delim);
        if (at == std::string_view::npos) {
          size_t keep = std::min(in.size(), delim.size() - 1);
          carry_.assign(in.substr(in.size() - keep));
          return {};
        }
        in.remove_prefix(at + delim.size());
        state_ = State::kAfterDelimiter;
        continue;
      }
      case State::kAfterDelimiter: {
        size_t pad = 0;
        while (pad < in.size() && (in[pad] == ' ' || in[pad] == '\t')) ++pad;
        // Two bytes are needed to tell "--" from a line break; the size limit keeps endless
        // padding from piling up in carry_.
        if (in.size() - pad < 2) {
          if (in.size() > 256) return Err(std::string("malformed multipart boundary line"));
          carry_.assign(in);
          return {};
        }
        std::string_view tail = in.substr(pad, 2);
        in.remove_prefix(pad + 2);
        if (tail == "--") {
          state_ = State::kEpilogue;
          continue;
        }
        if (tail != "\r\n") return Err(std::string("malformed multipart boundary line"));
        state_ = State::kHeaders;
        continue;
      }
      case State::kHeaders: {
        std::string_view headers;
        size_t skip = 2;  // a part without header fields starts with its blank line
        if (in.substr(0, 2) != "\r\n") {
          size_t at = in.find("\r\n\r\n");
          if (at == std::string_view::npos) {
            // The block may be exactly at the limit with three of its four closing bytes already
            // here; one byte more proves it too long.
            if (in.size() > kMaxPartHeaders + 3) {
              return Err(std::string("multipart part headers exceed 8 KiB"));
            }
            carry_.assign(in);
            return {};
          }
          if (at > kMaxPartHeaders) return Err(std::string("multipart part headers exceed 8 KiB"));
          headers = in.substr(0, at);
          skip = at + 4;
        }
        if (auto begun = begin_part(headers); !begun) return begun;
        in.remove_prefix(skip);
        state_ = State::kContent;
        continue;
      }
      case State::kContent: {
        size_t at = in.find(delim);
        if (at == std::string_view::npos) {
          // With boundary AB the delimiter has 6 bytes, so 5 are held back: for "hello", a line
          // break and "--A", the handler gets "hello" and the rest waits.
          size_t keep = std::min(in.size(), delim.size() - 1);
          if (handlers_.data && in.size() > keep) handlers_.data(in.substr(0, in.size() - keep));
          carry_.assign(in.substr(in.size() - keep));
          return {};
        }
        if (handlers_.data && at > 0) handlers_.data(in.substr(0, at));
        if (handlers_.end) handlers_.end();
        in.remove_prefix(at + delim.size());
        state_ = State::kAfterDelimiter;
        continue;
      }
      case State::kEpilogue:
        return {};  // anything after the closing delimiter is ignored
    }
  }
}

// Parses to the end even after the field is found, so malformed data behind it still fails the
// call. Other parts are not stored.
Result<Body, FormFieldError> read_form_field(const Body& body, std::string_view content_type,
                                             std::string_view name, uint64_t threshold) {
  auto boundary = multipart_boundary(content_type);
  if (!boundary) return Err(FormFieldError{400, std::move(boundary.error())});
  std::optional<BodySpool> field;
  std::optional<std::string> spool_failure;
  bool capturing = false;
  MultipartReader reader(std::move(*boundary), {[&](const FormPartInfo& part) {
                                                  // The first part of that name wins. An empty part
                                                  // still sets field, and so differs from a missing
                                                  // one.
                                                  capturing = !field && part.name == name;
                                                  if (capturing) field.emplace(threshold);
                                                },
                                                [&](std::string_view piece) {
                                                  // process takes no result from its handlers, so the
                                                  // first failure is kept here and later pieces are
                                                  // dropped.
                                                  if (!capturing || spool_failure) return;
                                                  if (auto r = field->append(piece); !r)
                                                    spool_failure = r.error();
                                                },
                                                [&] { capturing = false; }});
  auto parsed = reader.read(body);
  // Checked before the parse result, so that a failed spool answers 500 even when the form is
  // malformed as well.
  if (spool_failure) return Err(FormFieldError{500, std::move(*spool_failure)});
  if (!parsed) return Err(FormFieldError{400, std::move(parsed.error())});
  if (!field) return Err(FormFieldError{400, "missing form field `" + std::string(name) + "`"});
  return std::move(*field).finish();
}

}  // namespace qx::server::http
