// MappedFile: a read-only view of the first bytes of an open file, mapped into memory (private,
// read ahead sequentially), so that a large file is read without a copy on the heap. The pages
// belong to the file's cache, which the system can reclaim; unmapped when the object goes.
// Move-only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace qx::platform {

class MappedFile {
 public:
  MappedFile() = default;
  // Maps `size` bytes of `fd` from its start (0: an empty view, no mapping). Error: the
  // system's reason.
  static Result<MappedFile, std::string> map(int fd, size_t size);
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace qx::platform
