// Whole files for tests: written with their folders, read back as they stand.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qx::testing {

// Replaces the file's content with `bytes`, creating the folders above it first.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The file's bytes; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace qx::testing
