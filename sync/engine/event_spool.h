// EventSpool: pages of events kept in an unnamed temporary file as they arrive (newest page
// first), read back oldest event first, so that a copy can write oldest first while holding
// one page in memory. Move-only; the file disappears when the spool is dropped.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/event.h"
#include "platform/result.h"

namespace qx::sync::engine {

class EventSpool {
 public:
  static Result<EventSpool, std::string> create();

  // Appends one page, in the order given (newest first). Ids are not kept.
  Result<void, std::string> add_page(const std::vector<models::Event>& page);
  // Calls `visit` with every event, the last page's last event first; stops at its first error.
  Result<void, std::string> for_each_oldest_first(
      const std::function<Result<void, std::string>(models::Event)>& visit);

  size_t size() const { return count_; }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  struct Page {
    long offset;
    size_t bytes;
  };
  explicit EventSpool(std::FILE* file) : file_(file) {}

  std::unique_ptr<std::FILE, Closer> file_;
  std::vector<Page> pages_;
  size_t count_ = 0;
};

}  // namespace qx::sync::engine
