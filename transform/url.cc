/*
 * Turns text into scheme, host, port, path and query with a state machine in the manner of the
 * WHATWG URL standard, without a base URL. parse_url cleans the text, then Parser::run feeds it
 * byte by byte to the current state, with buffer carrying what has been gathered for the present
 * part. Path segments collect in path_ until finish joins them, so every successful exit goes
 * through finish. Credentials are dropped and a '#' ends the parse, so neither they nor the
 * fragment appear in the result.
 */
#include "transform/url.h"

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transform/url_host.h"

namespace qx::transform {
namespace {

constexpr int kEof = -1;

enum class State {
  kSchemeStart,
  kScheme,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
};

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Percent-encode sets over bytes: every one of them holds the C0 controls and all bytes
// above 0x7E, so UTF-8 text can be encoded byte by byte.
bool in_c0_set(unsigned char c) { return c <= 0x1F || c > 0x7E; }
bool in_query_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}

// '%' is in none of the sets, so escapes already in the input are not encoded twice: a space
// becomes "%20", while "%20" stays "%20".
template <class Set>
void percent_encode(unsigned char c, Set in_set, std::string& out) {
  if (in_set(c)) {
    out += fmt::format("%{:02X}", c);
  } else {
    out += static_cast<char>(c);
  }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// As '%' passes through the path state unencoded, segments spelled with "%2e" arrive here intact
// and count as dots.
bool single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
bool normalized_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }

// Leading and trailing C0 controls and spaces go, then every tab and line break.
std::string clean_input(std::string_view in) {
  std::size_t begin = 0;
  std::size_t end = in.size();
  while (begin < end && static_cast<unsigned char>(in[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(in[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out += in[i];
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)) {}

  Result<Url, UrlError> run();

 private:
  // Positions outside the input give kEof, so looking ahead needs no bounds check. The unsigned
  // cast matters: byte 0xFF as a signed char would be -1, the same as kEof.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(in_.size())
               ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)])
               : kEof;
  }
  bool path_end(int c) const { return c == kEof || c == '/' || (special_ && c == '\\'); }
  void shorten_path() {
    if (url_.scheme == "file" && path_.size() == 1 && normalized_drive_letter(path_[0])) return;
    if (!path_.empty()) path_.pop_back();
  }
  Url finish();

  std::string in_;
  Url url_;
  bool special_ = false;
  std::vector<std::string> path_;
};

Result<Url, UrlError> Parser::run() {
  State state = State::kSchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  const auto n = static_cast<std::ptrdiff_t>(in_.size());
  // The pass at p == n feeds kEof to the current state. A state that does --p cancels the
  // increment, so the next state sees the same character.
  for (std::ptrdiff_t p = 0; p <= n; ++p) {
    const int c = at(p);
    switch (state) {
      case State::kSchemeStart:
        if (!is_alpha(c)) return Err(UrlError::kMissingScheme);
        buffer += lower(c);
        state = State::kScheme;
        break;

      case State::kScheme:
        if (is_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(c);
        } else if (c == ':') {
          url_.scheme = std::move(buffer);
          buffer.clear();
          special_ = is_special_scheme(url_.scheme);
          if (url_.scheme == "file") {
            state = State::kFile;
          } else if (special_) {
            state = State::kSpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            url_.opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          return Err(UrlError::kMissingScheme);
        }
        break;

      case State::kSpecialAuthoritySlashes:
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        state = State::kSpecialAuthorityIgnoreSlashes;
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kAuthority:
        // Credentials are read past and dropped: only the host matters here.
        if (c == '@') {
          at_sign_seen = true;
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return Err(UrlError::kHostMissing);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kHost:
        // Colons inside brackets belong to an IPv6 address; one outside them ends the host.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return Err(UrlError::kHostMissing);
          auto host = parse_host(buffer, !special_);
          if (!host) return Err(host.error());
          url_.host = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          --p;
          if (special_ && buffer.empty()) return Err(UrlError::kHostMissing);
          auto host = parse_host(buffer, !special_);
          if (!host) return Err(host.error());
          url_.host = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::kPort:
        if (is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // Tested at each digit, so port is at most 65535 before the next multiplication and
              // cannot overflow 32 bits, however long the number is.
              if (port > 65535) return Err(UrlError::kInvalidPort);
            }
            if (default_port(url_.scheme) == port) {
              url_.port.reset();
            } else {
              url_.port = static_cast<uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return Err(UrlError::kInvalidPort);
        }
        break;

      case State::kFile:
        // File URLs carry an empty host rather than none, unless kFileHost reads a name.
        url_.host = std::string();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer)) {
            // "file://C:/x": the letter is the first path segment, and the buffer carries it.
            state = State::kPath;
          } else if (buffer.empty()) {
            url_.host = std::string();
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return Err(host.error());
            url_.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kPathStart:
        if (special_) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url_.query = std::string();
          state = State::kQuery;
        } else if (c == '#') {
          return finish();
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath:
        if (path_end(c) || c == '?' || c == '#') {
          const bool slash = c == '/' || (special_ && c == '\\');
          if (double_dot(buffer)) {
            shorten_path();
            // A final dot segment leaves a trailing slash: "/a/b/.." ends as "a" and "", joined to
            // "/a/". When a slash follows, the next segment fills that place instead.
            if (!slash) path_.emplace_back();
          } else if (single_dot(buffer)) {
            if (!slash) path_.emplace_back();
          } else {
            if (url_.scheme == "file" && path_.empty() && windows_drive_letter(buffer)) {
              // The '|' spelling must become ':' before it is stored, because shorten_path
              // protects only the ':' form.
              buffer[1] = ':';
            }
            path_.push_back(std::move(buffer));
          }
          // A moved-from string has unspecified content, so it is cleared before the next segment.
          buffer.clear();
          if (c == '?') {
            // Set even if nothing follows the '?', as kQuery writes through the optional.
            url_.query = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            return finish();
          }
        } else {
          percent_encode(static_cast<unsigned char>(c), in_path_set, buffer);
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          url_.query = std::string();
          state = State::kQuery;
        } else if (c == '#') {
          return finish();
        } else if (c != kEof) {
          // Goes straight into url_.path with the smallest set, so spaces and quotes stay as they
          // are.
          percent_encode(static_cast<unsigned char>(c), in_c0_set, url_.path);
        }
        break;

      case State::kQuery:
        if (c == '#' || c == kEof) return finish();
        // The query "a='b'" becomes "a=%27b%27" under http but keeps its apostrophes under a
        // scheme that is not special.
        if (special_) {
          percent_encode(static_cast<unsigned char>(c), in_special_query_set, *url_.query);
        } else {
          percent_encode(static_cast<unsigned char>(c), in_query_set, *url_.query);
        }
        break;
    }
  }
  return finish();
}

Url Parser::finish() {
  // An opaque path is already complete in url_.path. Otherwise each segment gets a leading slash,
  // so no segments give an empty path, and "a" followed by an empty segment gives "/a/".
  if (!url_.opaque_path) {
    url_.path.clear();
    for (const std::string& segment : path_) {
      url_.path += '/';
      url_.path += segment;
    }
  }
  // Moves the result out, so a Parser serves for one run.
  return std::move(url_);
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

Result<Url, UrlError> parse_url(std::string_view input) { return Parser(clean_input(input)).run(); }

}  // namespace qx::transform
