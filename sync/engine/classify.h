// The inventory of the sync folder for the user: every database and every other file or folder
// that matters, with its layout, its class (peer, this device's own, unrecognised) and why it
// is not pulled; its text form; and the warnings of a pull that found no peer, left peers
// unselected or met one device id in several places. Reads only; stateless.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/result.h"

namespace qx::sync::engine {

enum class EntryLayout { kTwoLevel, kThreeLevel, kNeither };
enum class EntryClass { kPeer, kOwnStaging, kUnrecognised };

// "2-level", "3-level", "-" and "peer", "own-staging", "unrecognised".
std::string_view layout_text(EntryLayout layout);
std::string_view class_text(EntryClass entry_class);

struct SyncFolderEntry {
  std::optional<uint64_t> size;
  std::filesystem::path path;
  std::optional<std::filesystem::path> db_path;  // equal to path for every database file
  std::optional<std::string> hostname;
  std::optional<std::string> device_id;
  std::optional<std::string> note;  // why it is not pulled
  EntryLayout layout = EntryLayout::kNeither;
  EntryClass entry_class = EntryClass::kUnrecognised;
};

// The classified entries sorted by path (component-wise). A missing folder gives the entries of
// the 3-level walk only; a listing that cannot be opened and every error item fail it whole.
Result<std::vector<SyncFolderEntry>, std::error_code> classify_sync_folder(
    const std::filesystem::path& sync_dir, const std::optional<std::string>& own_device_id);

// "  [peer         2-level] /path  1.5 KB", then "\n    not pulled: {note}" when noted.
std::string format_sync_entry(const SyncFolderEntry& entry);
// "-", "1023 B", "1.5 KB", … "1024.0 TB".
std::string size_text(std::optional<uint64_t> size);

// The warning lines of a pull that chose `chosen_paths`; never fails (a failure is a line).
// An empty own device id counts as absent.
std::vector<std::string> diagnose_pull(const std::filesystem::path& sync_dir,
                                       const std::optional<std::string>& own_device_id,
                                       const std::vector<std::filesystem::path>& chosen_paths);

}  // namespace qx::sync::engine
