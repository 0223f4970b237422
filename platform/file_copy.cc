/*
 * Copies a regular file to a name that must not exist yet. The kernel copies the data between the
 * descriptors where it can; otherwise a read and write loop takes over. A failure once the target
 * is created removes it again. Nothing is flushed to disk here.
 */
#include "platform/file_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/unique_fd.h"

namespace qx::platform {
namespace {

constexpr size_t kChunk = 1 << 20;

// Copies with read and write, for file systems where the kernel copy is not offered.
Result<void, FileError> copy_by_reading(int in, int out, const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
  std::vector<char> buffer(kChunk);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(file_error("cannot read", from, errno));
    }
    if (n == 0) return {};
    const char* p = buffer.data();
    size_t left = static_cast<size_t>(n);
    // write() may take less than asked: after 300 of 1000 bytes, `p` moves on by 300 and 700 are
    // left.
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Err(file_error("cannot write", to, errno));
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
}

Result<void, FileError> copy_bytes(int in, int out, const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  for (;;) {
    // Null offsets make the kernel use and advance the descriptors' own positions, so each round
    // continues after the last; 0 means the end of the source.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      bool unsupported =
          errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
      // Both copies move the files' offsets, so the fallback goes on where the kernel stopped.
      if (unsupported) return copy_by_reading(in, out, from, to);
      return Err(file_error("cannot copy", from, errno));
    }
    if (n == 0) return {};
  }
}

}  // namespace

Result<void, FileError> copy_file_new(const std::filesystem::path& from,
                                      const std::filesystem::path& to) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the file type check below then
  // refuses.
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return Err(file_error("cannot open", from, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0)
    return Err(file_error("cannot read the metadata of", from, errno));
  if (!S_ISREG(st.st_mode))
    return Err(
        FileError{FileError::Kind::kIo, fmt::format("{} is not a regular file", from.string())});
  // Only the owner's permission bits carry over, less the umask: 0755 becomes 0700 and 0644
  // becomes 0600.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & S_IRWXU));
  if (out.get() < 0) return Err(file_error("cannot create", to, errno));
  auto copied = copy_bytes(in.get(), out.get(), from, to);
  // Close errors matter only after a complete copy; otherwise the first error is kept.
  if (copied) {
    if (auto closed = out.close(); !closed)
      copied = Err(file_error("cannot close", to, closed.error()));
  }
  // O_EXCL above ensures that this call created the file, so a file that was there before is not
  // removed.
  if (!copied) ::unlink(to.c_str());
  return copied;
}

}  // namespace qx::platform
