// StagingFile: an open file that an export request carries to the store worker and that comes
// back, written and flushed, in the reply. Owned; closed when dropped.
#pragma once

#include <cstdio>
#include <memory>

namespace qx::datastore {

struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file != nullptr) std::fclose(file);
  }
};

using StagingFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace qx::datastore
