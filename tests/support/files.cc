/*
 * Writes and reads whole files in binary mode, so the bytes are not translated.
 */
#include "tests/support/files.h"

#include <fstream>
#include <iterator>

namespace qx::testing {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // A bare name such as "a.txt" has an empty parent path, which is skipped.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qx::testing
