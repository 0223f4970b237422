/*
 * Turns system calls on files and folders into results that carry a FileError. The two atomic
 * writers share write_temp(), which leaves a flushed and closed file beside the target; they then
 * rename it into place and flush the folder. That order matters: were the rename to come before
 * the flush, a crash could leave the final name on incomplete content.
 */
#include "platform/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace qx::platform {
namespace {

// The process's file creation mask, read once during static initialisation, before main starts
// any thread: umask() can only be read by setting it, and a file another thread created while
// the mask was 0 would get too wide permissions. The programs never change their umask.
const mode_t kProcessUmask = [] {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();

}  // namespace

// ENOENT and EEXIST get kinds of their own and other codes, EACCES for example, become kIo. With
// "cannot open", "/a/b" and ENOENT the result is kNotFound and "cannot open /a/b: No such file or
// directory". Callers must take errno before a later call can change it.
FileError file_error(FileError::Step step, std::string_view what, const std::filesystem::path& path,
                     int err) {
  FileError::Kind kind = err == ENOENT   ? FileError::Kind::kNotFound
                         : err == EEXIST ? FileError::Kind::kExists
                                         : FileError::Kind::kIo;
  return FileError{kind, fmt::format("{} {}: {}", what, path.string(), strerror(err)), step};
}

FileError file_error(std::string_view what, const std::filesystem::path& path, int err) {
  return file_error(FileError::Step::kOther, what, path, err);
}

namespace {

// Puts the errno returned by the two-argument write_all() of fd_io into a FileError. `path` serves
// only the message.
Result<void, FileError> write_all(int fd, std::string_view content,
                                  const std::filesystem::path& path) {
  if (int err = platform::write_all(fd, content))
    return Err(file_error(FileError::Step::kWrite, "cannot write", path, err));
  return {};
}

// A bare name such as "notes.txt" has an empty parent, which open() would refuse with ENOENT; "."
// names the same folder.
std::filesystem::path parent_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Writes `content` into a fresh temporary file beside `path` and flushes it; returns its name.
Result<std::filesystem::path, FileError> write_temp(const std::filesystem::path& path,
                                                    std::string_view content, int mode) {
  // For "/etc/app.conf" the template is "/etc/.app.conf.tmp-XXXXXX". mkstemp() overwrites the X's
  // inside `temp`, which therefore holds the real name afterwards. The file must share the
  // target's folder because rename() cannot cross file systems.
  std::string name = fmt::format(".{}.tmp-XXXXXX", path.filename().string());
  std::string temp = (parent_of(path) / name).string();
  UniqueFd fd(::mkstemp(temp.data()));
  if (fd.get() < 0)
    return Err(
        file_error(FileError::Step::kCreate, "cannot create a temporary file beside", path, errno));
  // The caller builds the error before this runs, so unlink() cannot disturb the errno it reports.
  auto cleanup = [&](FileError e) -> Result<std::filesystem::path, FileError> {
    ::unlink(temp.c_str());
    return Err(std::move(e));
  };
  // mkstemp() creates the file with 0600 and fchmod() does not apply the umask, so it is taken off
  // by hand: 0666 under umask 022 gives 0644.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode) & ~kProcessUmask) != 0)
    return cleanup(file_error("cannot set the permissions of", temp, errno));
  if (auto r = write_all(fd.get(), content, temp); !r) return cleanup(r.error());
  if (::fsync(fd.get()) != 0)
    return cleanup(file_error(FileError::Step::kFlush, "cannot flush", temp, errno));
  // Closed explicitly because close() can still report a failed write, and the file must not be
  // renamed into place after one.
  if (auto closed = fd.close(); !closed)
    return cleanup(file_error(FileError::Step::kClose, "cannot close", temp, closed.error()));
  return std::filesystem::path(temp);
}

}  // namespace

// A folder can only be opened read-only, which is enough for fsync(). O_DIRECTORY makes another
// kind of file fail with ENOTDIR.
Result<void, FileError> sync_dir(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0)
    return Err(file_error(FileError::Step::kOpen, "cannot open folder", dir, errno));
  if (::fsync(fd.get()) != 0)
    return Err(file_error(FileError::Step::kFlush, "cannot flush folder", dir, errno));
  return {};
}

namespace {

// Flushes the folders that a rename from `from` to `to` changed.
Result<void, FileError> sync_rename_dirs(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  auto to_dir = parent_of(to);
  // The new name's folder goes first, so the removal of the old name is not forced to disk ahead
  // of the new name.
  if (auto r = sync_dir(to_dir); !r) return r;
  auto from_dir = parent_of(from);
  // The paths are compared as text: "a" and "./a" count as different, which costs only a second
  // flush.
  if (from_dir != to_dir) return sync_dir(from_dir);
  return {};
}

}  // namespace

// The step in an error tells how far this got: kRename means the name did not change, while kOpen
// or kFlush comes from the folder flush, after the rename took effect.
Result<void, FileError> rename_replacing(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Err(
        file_error(FileError::Step::kRename, "cannot rename " + from.string() + " to", to, errno));
  return sync_rename_dirs(from, to);
}

Result<void, FileError> rename_noreplace(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  // The kernel checks and renames in one step, so no other process can create `to` in between, as
  // it could after a separate existence test.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return Err(
        file_error(FileError::Step::kRename, "cannot rename " + from.string() + " to", to, errno));
  return sync_rename_dirs(from, to);
}

Result<void, FileError> write_file_atomic(const std::filesystem::path& path,
                                          std::string_view content, int mode) {
  auto temp = write_temp(path, content, mode);
  if (!temp) return Err(temp.error());
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    // Saved first, since unlink() may overwrite errno.
    int err = errno;
    ::unlink(temp->c_str());
    return Err(file_error(FileError::Step::kRename, "cannot replace", path, err));
  }
  // The temporary name is gone by now, so there is nothing to remove. An error here means that the
  // new content is in place but its folder entry may not be on disk.
  return sync_dir(parent_of(path));
}

// The existence check comes last, in the rename, so an existing target is noticed only after the
// temporary file was written and flushed. Of two callers racing for one name, the later gets
// kExists.
Result<void, FileError> create_file_atomic(const std::filesystem::path& path,
                                           std::string_view content, int mode) {
  auto temp = write_temp(path, content, mode);
  if (!temp) return Err(temp.error());
  if (::renameat2(AT_FDCWD, temp->c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    ::unlink(temp->c_str());
    return Err(file_error(FileError::Step::kCreate, "cannot create", path, err));
  }
  return sync_dir(parent_of(path));
}

Result<void, FileError> write_new_file(const std::filesystem::path& path, std::string_view content,
                                       int mode) {
  // Unlike fchmod() in write_temp(), open() applies the umask itself. O_EXCL also refuses a
  // symbolic link at `path`, even a dangling one.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return Err(file_error(FileError::Step::kCreate, "cannot create", path, errno));
  if (auto r = write_all(fd.get(), content, path); !r) return r;
  if (::fsync(fd.get()) != 0)
    return Err(file_error(FileError::Step::kFlush, "cannot flush", path, errno));
  if (auto closed = fd.close(); !closed)
    return Err(file_error(FileError::Step::kClose, "cannot close", path, closed.error()));
  return {};
}

Result<void, FileError> sync_file(const std::filesystem::path& path) {
  // Without O_CREAT a missing file gives kNotFound. A folder cannot be opened this way; sync_dir()
  // handles those.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return Err(file_error(FileError::Step::kOpen, "cannot open", path, errno));
  if (::fsync(fd.get()) != 0)
    return Err(file_error(FileError::Step::kFlush, "cannot flush", path, errno));
  if (auto closed = fd.close(); !closed)
    return Err(file_error(FileError::Step::kClose, "cannot close", path, closed.error()));
  return {};
}

Result<std::string, FileError> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Err(file_error(FileError::Step::kOpen, "cannot open", path, errno));
  std::string out;
  char buf[65536];
  // Reads until read() returns 0 instead of relying on a size asked beforehand, so a file that
  // grows meanwhile, or reports size 0 as those in /proc do, is still read to its end. An empty
  // file gives an empty string.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(file_error(FileError::Step::kRead, "cannot read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace qx::platform
