// Path helpers of the sync engine: the byte-wise, component-wise order of paths, their display
// text (invalid UTF-8 replaced by U+FFFD), the quoted diagnostic form of walk messages, folder
// names as UTF-8 text, and one folder listing that reports open and item errors apart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/result.h"

namespace qx::sync::engine {

// Component by component, each component as a byte string: a/x sorts before a-b/x.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `prefix` names the first components of `path` (or all of them).
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);
// Lexically normal, without the empty last component of a trailing "/".
std::filesystem::path normal_path(const std::filesystem::path& path);
// The path with `suffix` appended to its last component ("x.db" + "-wal" is "x.db-wal").
std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_text(const std::string& bytes);
// The path as shown to the user.
std::string display_path(const std::filesystem::path& path);
// The path in double quotes with quotes and backslashes escaped (walk warnings, path lists).
std::string quoted_path(const std::filesystem::path& path);

// "Cannot list {quoted folder}: {error}": a walk's failure with the folder it could not read.
std::string cannot_list(const std::filesystem::path& folder, const std::error_code& error);

// "[a, b]": the items joined with ", " in brackets (lists of quoted paths in log lines).
std::string bracketed_list(const std::vector<std::string>& items);

// The file name when it is valid UTF-8.
std::optional<std::string> utf8_name(const std::filesystem::path& path);
// The extension is exactly "db" (so a hidden "x" without another dot has none).
bool has_db_extension(const std::filesystem::path& path);

// One folder listing: the items read before an error item, and that error (empty when none).
struct Listing {
  std::vector<std::filesystem::directory_entry> entries;
  std::error_code item_error;
};
// Fails with the error of opening the folder.
Result<Listing, std::error_code> list_folder(const std::filesystem::path& folder);

// The metadata of the path (links followed) can be read: it exists and is reachable.
bool metadata_readable(const std::filesystem::path& path);

// Regular file and folder tests with links followed; a failed status counts as "no".
bool is_regular_file(const std::filesystem::directory_entry& entry);
bool is_folder(const std::filesystem::directory_entry& entry);

}  // namespace qx::sync::engine
