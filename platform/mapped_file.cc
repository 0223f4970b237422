/*
 * Owns one mmap region through data_ and size_, which change together: map fills them, a move
 * hands them over and empties the source, and the destructor or a move assignment unmaps them.
 */
#include "platform/mapped_file.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include <utility>

namespace qx::platform {

Result<MappedFile, std::string> MappedFile::map(int fd, size_t size) {
  MappedFile out;
  // mmap refuses a length of 0 with EINVAL, so an empty file must succeed here.
  if (size == 0) return out;
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return Err(std::string(strerror(errno)));
  ::madvise(data, size, MADV_SEQUENTIAL);  // a hint; its failure changes nothing
  out.data_ = data;
  out.size_ = size;
  return out;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this test a self-move would unmap the region yet keep its address.
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace qx::platform
