// BufferedFileWriter: an 8 KiB write buffer in front of a borrowed file descriptor, for the
// streaming exports. The first write failure is kept and every later write is dropped, so a
// producer checks once at the end instead of after every piece. Not thread-safe; the caller
// keeps the descriptor open for the writer's lifetime. Destruction does not flush. With a
// StagingProgress, each write to the file publishes the length the file holds, and a reader
// that gives up makes the next write fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "datastore/internal/access.h"
#include "datastore/staging_progress.h"
#include "platform/result.h"

namespace qx::datastore {

class BufferedFileWriter {
 public:
  static constexpr size_t kCapacity = 8192;

  // `progress` (may be null) is borrowed for the writer's lifetime.
  explicit BufferedFileWriter(int fd, StagingProgress* progress = nullptr);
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
  StagingProgress* progress_;
  size_t used_ = 0;
  size_t total_ = 0;
  uint64_t in_file_ = 0;  // bytes written to the file
  std::string error_;
  char buffer_[kCapacity];
};

}  // namespace qx::datastore
