/*
 * Copies a folder tree, compares each copied file with its source, and in a separate call forces a
 * tree to disk. copy_dir_tree allocates the buffers and passes them down the recursion of
 * copy_tree, which runs the given FileCopy and then verify_copy on each regular file. The first
 * error ends the walk and goes up unchanged. flush_dir_tree has to run before the copy is relied
 * on after a power cut, since copying only starts the write-out.
 */
#include "module_dirs/migration_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <system_error>

#include "module_dirs/path_text.h"
#include "platform/atomic_file.h"
#include "platform/file_copy.h"
#include "platform/private_files.h"
#include "platform/unique_fd.h"

namespace qx::module_dirs {
namespace {

namespace fs = std::filesystem;

// The code is an argument because create_private_directory delivers it in an error object and not
// through errno.
std::string os_text(std::string_view what, const fs::path& path, int err) {
  return fmt::format("{} {}: {}", what, path.string(), strerror(err));
}

// The two compare buffers, allocated once per tree.
struct CompareBuffers {
  // Left uninitialised; verify_copy compares only the bytes it has just read.
  std::unique_ptr<char[]> source{new char[kCompareChunk]};
  std::unique_ptr<char[]> copy{new char[kCompareChunk]};
};

// Reads up to `size` bytes; the count read (0 at the end), or -1 with errno set.
ssize_t read_some(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    // EINTR means a signal came before any data, so the read is repeated rather than reported as a
    // failure.
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Reads exactly `size` bytes unless the file ends first; the count read, or -1.
ssize_t read_exactly(int fd, char* buffer, size_t size) {
  // One read may return less than asked. For 65536 bytes, reads of 40000 and 25536 give 65536; if
  // the file ends after 40000, the result is 40000, which verify_copy treats as a difference.
  size_t got = 0;
  while (got < size) {
    ssize_t n = read_some(fd, buffer + got, size - got);
    if (n < 0) return n;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

Result<platform::UniqueFd, std::string> open_regular(const fs::path& path) {
  // O_NOFOLLOW refuses a link put in the file's place since it was examined, and O_NONBLOCK keeps
  // a FIFO from blocking the open until a writer comes. size_of then rejects what is not a regular
  // file.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return Err(os_text("cannot open", path, errno));
  return fd;
}

Result<off_t, std::string> size_of(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(os_text("cannot read the metadata of", path, errno));
  if (!S_ISREG(st.st_mode))
    return Err(fmt::format("{} is not a regular file or dir", quoted(path)));
  return st.st_size;
}

// Compares the copy with its source. The copy's write-out to disk starts first, so the disk works
// while the comparison (and later the probe of the staged databases) reads from memory.
Result<void, std::string> verify_copy(const fs::path& source, const fs::path& copy,
                                      CompareBuffers& buffers) {
  auto from = open_regular(source);
  if (!from) return Err(from.error());
  auto to = open_regular(copy);
  if (!to) return Err(to.error());
  // Deliberately ignored: only a head start; flush_dir_tree waits for the data to be on disk.
  (void)::sync_file_range(to->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  auto from_size = size_of(from->get(), source);
  if (!from_size) return Err(from_size.error());
  auto to_size = size_of(to->get(), copy);
  if (!to_size) return Err(to_size.error());
  const std::string unfaithful =
      fmt::format("{} changed or was not copied faithfully", quoted(source));
  // More than a shortcut: the loop below stops at the end of the source, so a copy with extra
  // bytes at its end would pass without this test.
  if (*from_size != *to_size) return Err(unfaithful);
  for (;;) {
    ssize_t n = read_some(from->get(), buffers.source.get(), kCompareChunk);
    if (n < 0) return Err(os_text("cannot read", source, errno));
    if (n == 0) break;
    // The source read may be short, so exactly n bytes are taken from the copy; otherwise the two
    // offsets would drift apart and equal files would seem to differ.
    ssize_t m = read_exactly(to->get(), buffers.copy.get(), static_cast<size_t>(n));
    if (m < 0) return Err(os_text("cannot read", copy, errno));
    if (m != n ||
        std::memcmp(buffers.source.get(), buffers.copy.get(), static_cast<size_t>(n)) != 0) {
      return Err(unfaithful);
    }
  }
  return {};
}

Result<void, std::string> copy_tree(const fs::path& source, const fs::path& destination,
                                    const FileCopy& copy, CompareBuffers& buffers) {
  if (auto made = platform::create_private_directory(destination); !made) {
    return Err(os_text("cannot create folder", destination, made.error().value()));
  }
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return Err(fmt::format("cannot list {}: {}", source.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Err(fmt::format("cannot list {}: {}", source.string(), ec.message()));
    const fs::path from = it->path();
    const fs::path to = destination / from.filename();
    struct stat st {};
    // lstat, not stat, so that a link is seen as a link and refused below instead of being copied
    // or entered.
    if (::lstat(from.c_str(), &st) != 0) {
      return Err(os_text("cannot read the metadata of", from, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto r = copy_tree(from, to, copy, buffers); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      if (auto r = copy(from, to); !r) return r;
      if (auto r = verify_copy(from, to, buffers); !r) return r;
    } else {
      return Err(fmt::format("{} is not a regular file or dir", quoted(from)));
    }
  }
  // A directory iterator whose increment fails becomes equal to the end, so the loop just stops.
  // Without this test a partly listed folder would pass for a complete copy.
  if (ec) return Err(fmt::format("cannot list {}: {}", source.string(), ec.message()));
  return {};
}

}  // namespace

Result<void, std::string> system_file_copy(const fs::path& from, const fs::path& to) {
  auto copied = platform::copy_file_new(from, to);
  if (!copied) return Err(copied.error().message);
  return {};
}

Result<void, std::string> flush_dir_tree(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    auto status = it->symlink_status(type_ec);
    if (type_ec)
      return Err(fmt::format("cannot read {}: {}", it->path().string(), type_ec.message()));
    if (fs::is_directory(status)) {
      if (auto r = flush_dir_tree(it->path()); !r) return r;
    } else if (fs::is_regular_file(status)) {
      // A read-only descriptor is enough, since fsync flushes the file's data whichever descriptor
      // wrote it.
      platform::UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() < 0) return Err(os_text("cannot open", it->path(), errno));
      if (::fsync(fd.get()) != 0) return Err(os_text("cannot flush", it->path(), errno));
    }
  }
  // Catches a folder that could not be opened as well as a failed step, as both end the loop with
  // ec set.
  if (ec) return Err(fmt::format("cannot list {}: {}", root.string(), ec.message()));
  // Flushing a file does not cover its name in the folder, so the folder needs a sync of its own.
  if (auto synced = platform::sync_dir(root); !synced) return Err(synced.error().message);
  return {};
}

Result<void, std::string> copy_dir_tree(const fs::path& source, const fs::path& destination,
                                        const FileCopy& copy) {
  CompareBuffers buffers;
  return copy_tree(source, destination, copy, buffers);
}

}  // namespace qx::module_dirs
