/*
 * Reads media types out of header values and finds a file's Content-Type from its name.
 * preferred_accept cuts an Accept value at its commas, has MediaType::parse read the part of each
 * range before the ';' and weight the part after it, and keeps the heaviest. Types and extensions
 * are lowered before they are stored or looked up, so later comparisons can be exact.
 */
#include "server/http/media_type.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

#include "server/http/headers.h"

namespace qx::server::http {

namespace {

// Folds A to Z by hand, so the result does not depend on the locale and other bytes pass
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The weight of one media range ("q=0.5" among its parameters); 1 without one.
double weight(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = trim_ows(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() > 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      std::string_view v = p.substr(2);
      double q = 1;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
      // A weight that is no number is passed over, and the range then counts as 1 unless a later q
      // parses.
      if (ec == std::errc()) return q;
    }
  }
  return 1;
}

// The extension is in lower case and without its dot. A new row must go in at its sorted place, or
// the bisection can miss entries.
struct TypeEntry {
  std::string_view extension;
  std::string_view content_type;
};

// Sorted by extension for bisection.
constexpr TypeEntry kTypes[] = {
    {"aac", "audio/aac"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"cbr", "application/vnd.comicbook-rar"},
    {"cbz", "application/vnd.comicbook+zip"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"dmg", "application/octet-stream"},
    {"epub", "application/epub+zip"},
    {"exe", "application/vnd.microsoft.portable-executable"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"iso", "application/octet-stream"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"markdown", "text/markdown; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpeg4", "video/mp4"},
    {"mpg", "video/mpeg"},
    {"ogg", "video/ogg"},
    {"ogv", "video/ogg"},
    {"opf", "application/oebps-package+xml"},
    {"otf", "application/font-sfnt"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"rar", "application/vnd.rar"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "application/font-sfnt"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xml", "text/xml; charset=utf-8"},
    {"zip", "application/zip"},
};

}  // namespace

std::optional<MediaType> MediaType::parse(std::string_view text) {
  std::string_view essence = trim_ows(text.substr(0, text.find(';')));
  size_t slash = essence.find('/');
  // Both sides of the '/' must have text: "/json", "text/" and "text" all give nothing.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size()) {
    return std::nullopt;
  }
  return MediaType{lower(trim_ows(essence.substr(0, slash))),
                   lower(trim_ows(essence.substr(slash + 1)))};
}

std::optional<MediaType> preferred_accept(std::string_view accept) {
  std::optional<MediaType> best;
  double best_q = -1;
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    size_t semi = range.find(';');
    auto type = MediaType::parse(range.substr(0, semi));
    if (!type) continue;
    double q = semi == std::string_view::npos ? 1.0 : weight(range.substr(semi + 1));
    if (q > best_q) {
      best_q = q;
      best = std::move(type);
    }
  }
  return best;
}

std::optional<std::string_view> content_type_for_path(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // "a.tar.gz" gives "gz"; a name that ends in a dot gives an empty extension, which no row
  // matches.
  std::string ext = lower(name.substr(dot + 1));
  auto it =
      std::lower_bound(std::begin(kTypes), std::end(kTypes), ext,
                       [](const TypeEntry& e, const std::string& x) { return e.extension < x; });
  // lower_bound gives the first row not below ext, which need not be a match: "jpx" lands on "js".
  if (it == std::end(kTypes) || it->extension != ext) return std::nullopt;
  return it->content_type;
}

}  // namespace qx::server::http
