/*
 * Turns pages that arrive newest first into a stream of events, oldest first. add_page packs a
 * page into one string, appends it to the file and notes its offset and length in pages_;
 * for_each_oldest_first takes pages_ from the back, decodes each page front to back and visits its
 * events back to front. Both share one file position, so each seeks before it transfers.
 * Timestamps are not compared: the result is in order only if the pages were added in order.
 */
#include "sync/engine/event_spool.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cstring>

#include "models/json/reader.h"
#include "models/json/writer.h"

namespace qx::sync::engine {

namespace {

// Record: timestamp seconds, timestamp nanoseconds, duration seconds, duration nanoseconds
// (little-endian 64-bit each), the data's length (64-bit), then its compact JSON text.
void put_i64(std::string& out, int64_t v) {
  char buf[8];
  std::memcpy(buf, &v, 8);
  out.append(buf, 8);
}

int64_t get_i64(const char*& p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  p += 8;
  return v;
}

std::string io_error(const char* what) { return std::string(what) + ": " + strerror(errno); }

}  // namespace

Result<EventSpool, std::string> EventSpool::create() {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return Err(io_error("cannot create the spool file"));
  return EventSpool(f);
}

Result<void, std::string> EventSpool::add_page(const std::vector<models::Event>& page) {
  std::string bytes;
  for (const auto& e : page) {
    put_i64(bytes, e.timestamp.unix_seconds());
    put_i64(bytes, e.timestamp.subsec_nanos());
    put_i64(bytes, e.duration.secs());
    put_i64(bytes, e.duration.subsec_nanos());
    std::string data = models::json::to_text(e.data);
    // The text has no terminator, so this length is what leads the reader to the next record. An
    // event whose data is {} takes 5 * 8 + 2 = 42 bytes.
    put_i64(bytes, static_cast<int64_t>(data.size()));
    bytes += data;
  }
  if (std::fseek(file_.get(), 0, SEEK_END) != 0) return Err(io_error("cannot seek the spool"));
  long offset = std::ftell(file_.get());
  if (offset < 0) return Err(io_error("cannot tell the spool position"));
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
    return Err(io_error("cannot write the spool"));
  }
  // Recorded only after a complete write: bytes left by a failed one belong to no page, and the
  // next page starts after them.
  pages_.push_back({offset, bytes.size()});
  count_ += page.size();
  return {};
}

Result<void, std::string> EventSpool::for_each_oldest_first(
    const std::function<Result<void, std::string>(models::Event)>& visit) {
  // Pushes out buffered bytes first, so that a late write failure is reported before any event is
  // visited.
  if (std::fflush(file_.get()) != 0) return Err(io_error("cannot flush the spool"));
  std::string bytes;
  std::vector<models::Event> events;
  // `visit` must not add pages to this spool, as growing pages_ would invalidate this iterator.
  for (auto page = pages_.rbegin(); page != pages_.rend(); ++page) {
    bytes.resize(page->bytes);
    if (std::fseek(file_.get(), page->offset, SEEK_SET) != 0 ||
        std::fread(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
      return Err(io_error("cannot read the spool"));
    }
    events.clear();
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end) {
      int64_t secs = get_i64(p), nanos = get_i64(p), dsecs = get_i64(p), dnanos = get_i64(p);
      auto len = static_cast<size_t>(get_i64(p));
      models::Event e;
      e.timestamp = models::Instant::from_unix(secs, nanos).value_or(models::Instant());
      e.duration = models::Span::from_parts(dsecs, dnanos);
      models::json::Reader reader(std::string_view(p, len));
      if (!reader.read_value(e.data))
        return Err("spool data unreadable: " + reader.error().message);
      p += len;
      events.push_back(std::move(e));
    }
    for (auto e = events.rbegin(); e != events.rend(); ++e) {
      if (auto r = visit(std::move(*e)); !r) return r;
    }
  }
  return {};
}

}  // namespace qx::sync::engine
