#include "server/endpoints/staging_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/fd_io.h"

namespace qx::server::endpoints {

namespace {

using datastore::StagingProgress;

// One splice or read of the staging file. Waiting for a whole piece while caught up keeps the
// copy from waking for every 8 KiB the writer publishes.
constexpr uint64_t kCopyPiece = 1 << 20;

// Moves up to `size` bytes of the file at `offset` into the pipe: the bytes moved, 0 at the
// file's end. splice hands the file's pages to the pipe without copying them through this
// thread; once a file cannot be spliced, `buffer` is made and it is read and written instead.
Result<size_t, std::string> copy_piece(int from, int to, uint64_t offset, size_t size,
                                       std::unique_ptr<char[]>& buffer) {
  for (;;) {
    ssize_t n = -1;
    if (!buffer) {
      loff_t at = static_cast<loff_t>(offset);
      n = ::splice(from, &at, to, nullptr, size, SPLICE_F_MOVE | SPLICE_F_MORE);
      if (n < 0 && errno == EINVAL) {
        buffer = std::make_unique<char[]>(kCopyPiece);
        continue;
      }
    } else {
      n = ::pread(from, buffer.get(), std::min<size_t>(size, kCopyPiece),
                  static_cast<off_t>(offset));
      if (n > 0) {
        if (int err = platform::write_all(to, {buffer.get(), static_cast<size_t>(n)})) {
          return Err(std::string(strerror(err)));
        }
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(std::string(strerror(errno)));
    return static_cast<size_t>(n);
  }
}

auto copy_failed(std::string reason) { return Err(CopyStopped{false, std::move(reason)}); }

std::string changed(std::string_view what, uint64_t written) {
  return fmt::format("the staging file changed under the copy: {} of the {} written", what,
                     written);
}

}  // namespace

Result<void, CopyStopped> copy_behind_writer(int from, int to, StagingProgress& progress) {
  std::unique_ptr<char[]> buffer;
  uint64_t copied = 0;
  for (;;) {
    StagingProgress::Seen seen = progress.wait_for(copied + kCopyPiece);
    if (seen.state == StagingProgress::State::kFailed) return Err(CopyStopped{true, {}});
    while (copied < seen.bytes) {
      auto n = copy_piece(from, to, copied,
                          static_cast<size_t>(std::min(kCopyPiece, seen.bytes - copied)), buffer);
      if (!n) return copy_failed(std::move(n.error()));
      if (*n == 0) return copy_failed(changed(fmt::format("{} bytes read", copied), seen.bytes));
      copied += *n;
    }
    if (seen.state == StagingProgress::State::kComplete) {
      struct stat st;
      if (::fstat(from, &st) != 0) return copy_failed(strerror(errno));
      if (static_cast<uint64_t>(st.st_size) != copied) {
        return copy_failed(changed(fmt::format("the file holds {} bytes", st.st_size), copied));
      }
      return {};
    }
  }
}

}  // namespace qx::server::endpoints
