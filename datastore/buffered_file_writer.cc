/*
 * Gathers small pieces in a fixed buffer and hands them to a file descriptor whenever the buffer
 * fills. The first failure stays in error_ and turns later writes into no-ops, so a caller can
 * write a whole export without checking and ask flush() once. That call has to come last, since it
 * pushes out the tail still held in the buffer.
 */
#include "datastore/internal/buffered_file_writer.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace qx::datastore {

BufferedFileWriter::BufferedFileWriter(int fd, StagingProgress* progress)
    : fd_(fd), progress_(progress) {}

void BufferedFileWriter::write(std::string_view bytes) {
  total_ += bytes.size();
  if (!error_.empty()) return;
  if (bytes.size() <= kCapacity - used_) {
    memcpy(buffer_ + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return;
  }
  // Topping the buffer up before draining keeps the bytes in order: whatever was held goes out
  // ahead of the rest of this piece.
  size_t room = kCapacity - used_;
  memcpy(buffer_ + used_, bytes.data(), room);
  used_ = kCapacity;
  bytes.remove_prefix(room);
  drain();
  // A piece larger than the buffer goes straight to the file instead of in 8 KiB slices.
  if (bytes.size() >= kCapacity) {
    write_through(bytes);
    return;
  }
  memcpy(buffer_, bytes.data(), bytes.size());
  used_ = bytes.size();
}

void BufferedFileWriter::drain() {
  write_through(std::string_view(buffer_, used_));
  used_ = 0;
}

void BufferedFileWriter::write_through(std::string_view bytes) {
  while (error_.empty() && !bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = strerror(errno);
      return;
    }
    // The descriptor may take fewer bytes than offered, so the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<size_t>(n));
    in_file_ += static_cast<uint64_t>(n);
  }
  if (progress_ != nullptr && error_.empty() && !progress_->publish(in_file_)) {
    error_ = "the reader of the export has gone";
  }
}

Result<void, std::string> BufferedFileWriter::flush() {
  if (error_.empty() && used_ > 0) drain();
  if (!error_.empty()) return Err(error_);
  return {};
}

}  // namespace qx::datastore
