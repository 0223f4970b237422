// The sync folder and peer discovery: where the folder is, the two layouts that devices write
// into it ({host}/{device}/x.db and {device}/x.db), the walks that find databases, and the
// choice of one database per device. Reads folder listings and metadata only; logs warnings
// with the target qx_sync::util. Stateless and thread-compatible.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace qx::sync::engine {

inline constexpr std::string_view kDiscoveryTarget = "qx_sync::util";

// One database found in the sync folder.
struct RemoteDb {
  std::string hostname;   // the folder two levels above the file (may be empty)
  std::string device_id;  // the folder that holds the file
  std::filesystem::path path;
  uint64_t size = 0;
  friend bool operator==(const RemoteDb&, const RemoteDb&) = default;
};
// Host name, device id (bytes), then path (component by component).
bool remote_db_less(const RemoteDb& a, const RemoteDb& b);

struct SkippedRemote {
  RemoteDb db;
  std::string reason;
};

struct DbCandidate {
  std::filesystem::path path;
  uint64_t size = 0;
};

struct PickedRemotes {
  std::vector<RemoteDb> selected;      // sorted by remote_db_less
  std::vector<SkippedRemote> skipped;  // sorted by path
};

// $QX_SYNC_DIR when set (valid UTF-8), else $HOME/QuorvixSync. Errors: "Sync dir must be
// absolute" for an empty or relative QX_SYNC_DIR, "Unable to read home_dir". Creates nothing.
Result<std::filesystem::path, std::string> resolve_sync_dir();

// Refuses a device id that cannot name one folder: empty, ".", "..", or holding "/" or NUL.
Result<void, std::string> check_device_id(const std::string& device_id);

// The 3-level databases below `base`, in listing order. A missing base gives an empty list;
// a base that cannot be listed is an error; everything below it is best effort (logged).
Result<std::vector<RemoteDb>, std::error_code> list_remote_dbs(const std::filesystem::path& base);

// The 2-level databases below `base` whose path does not contain `own_device_id`, restricted
// to those under `filter` when given, one per device. A base that cannot be listed is an error.
Result<PickedRemotes, std::error_code> find_remotes(
    const std::filesystem::path& base, const std::string& own_device_id,
    const std::optional<std::filesystem::path>& filter);

// One database per device id: the largest (then the smallest path); the others are skipped
// with "duplicate device_id {}; kept larger {}" and one warning per device.
PickedRemotes pick_largest_per_device(std::vector<RemoteDb> dbs);

// The index of the best candidate, or none. A test.db beside a sync.db is not eligible.
std::optional<size_t> pick_best_db(const std::vector<DbCandidate>& candidates);

// A regular file (links followed) whose extension is exactly "db".
bool is_db_file(const std::filesystem::directory_entry& entry);

// The database files in the subfolders of a host folder, in listing order.
std::vector<std::filesystem::directory_entry> list_host_db_files(const std::filesystem::path& host);

// The record of a found path: device id from its folder, host name from the one above.
std::optional<RemoteDb> remote_db_from_path(const std::filesystem::path& path);

}  // namespace qx::sync::engine
