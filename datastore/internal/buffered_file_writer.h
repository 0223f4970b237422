// BufferedFileWriter: an 8 KiB write buffer in front of a borrowed file descriptor, for the
// streaming exports. The first write failure is kept and every later write is dropped, so a
// producer checks once at the end instead of after every piece. Not thread-safe; the caller
// keeps the descriptor open for the writer's lifetime. Destruction does not flush.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "datastore/internal/access.h"
#include "platform/result.h"

namespace qx::datastore {

class BufferedFileWriter {
 public:
  static constexpr size_t kCapacity = 8192;

  explicit BufferedFileWriter(int fd);
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

  void write(std::string_view bytes);
  void put(char c) {
    ++total_;
    if (used_ == kCapacity) drain();
    if (error_.empty()) buffer_[used_++] = c;
  }

  // True once a write to the file has failed; error() holds the system's reason.
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // Writes the buffered bytes to the file. Fails with the system's reason (also a reason kept
  // from an earlier write).
  Result<void, std::string> flush();

  // Bytes handed to the writer so far, written or buffered.
  size_t bytes_written() const { return total_; }

 private:
  void drain();
  void write_through(std::string_view bytes);

  int fd_;
  size_t used_ = 0;
  size_t total_ = 0;
  std::string error_;
  char buffer_[kCapacity];
};

}  // namespace qx::datastore
