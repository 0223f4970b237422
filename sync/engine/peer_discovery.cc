/*
 * Finds peer databases in the sync folder and settles on one per device. list_remote_dbs walks
 * host, device and file levels and returns everything it finds; find_remotes walks device and file
 * levels, builds records with remote_db_from_path and passes them to pick_largest_per_device,
 * which groups them by device id and lets pick_best_db choose in each group. Only a failure to
 * list the base reaches the caller; failures further down are logged or lead to fewer results or a
 * size of 0. No state is kept between calls, so each walk sees the folder as it is then.
 */
#include "sync/engine/peer_discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "models/json/messages.h"
#include "models/json/utf8.h"
#include "platform/known_folders.h"
#include "platform/log.h"
#include "sync/engine/paths.h"

namespace qx::sync::engine {

namespace fs = std::filesystem;

namespace {

bool is_hidden_name(const fs::path& path) {
  std::string name = display_path(path.filename());
  return !name.empty() && name[0] == '.';
}

// The items of a folder below the base: best effort, each error logged with its own message.
std::vector<fs::directory_entry> list_best_effort(const fs::path& folder,
                                                  std::string_view cannot_read,
                                                  std::string_view unreadable_entry) {
  // A folder that cannot be opened counts as empty, so one bad folder does not end the walk. An
  // error partway through keeps the entries read before it.
  auto listing = list_folder(folder);
  if (!listing) {
    log::warn(kDiscoveryTarget, "{} {}: {}", cannot_read, quoted_path(folder),
              listing.error().message());
    return {};
  }
  if (listing->item_error) {
    log::warn(kDiscoveryTarget, "{} {}: {}", unreadable_entry, quoted_path(folder),
              listing->item_error.message());
  }
  return std::move(listing->entries);
}

// A host or device folder: a folder, not hidden, named in UTF-8.
std::optional<std::string> layout_folder_name(const fs::directory_entry& entry) {
  if (!is_folder(entry) || is_hidden_name(entry.path())) return std::nullopt;
  return utf8_name(entry.path());
}

}  // namespace

bool remote_db_less(const RemoteDb& a, const RemoteDb& b) {
  if (a.hostname != b.hostname) return a.hostname < b.hostname;
  if (a.device_id != b.device_id) return a.device_id < b.device_id;
  return path_less(a.path, b.path);
}

Result<fs::path, std::string> resolve_sync_dir() {
  // A value that is not UTF-8 is treated as unset and falls through to the home folder, while an
  // empty or relative one is an error.
  if (const char* env = std::getenv("QX_SYNC_DIR");
      env != nullptr && models::json::is_valid_utf8(env)) {
    fs::path dir(env);
    // An empty or relative value would make the current folder the sync folder.
    if (!dir.is_absolute()) return Err(std::string("Sync dir must be absolute"));
    return dir;
  }
  auto home = platform::home_dir();
  if (!home) return Err(std::string("Unable to read home_dir"));
  return *home / "QuorvixSync";
}

Result<void, std::string> check_device_id(const std::string& device_id) {
  // The id has to stay a single path component: "/" would add a level, "." and ".." would name the
  // parent folder or one above it, and a NUL would cut the path short in system calls.
  if (device_id.empty() || device_id == "." || device_id == ".." ||
      device_id.find('/') != std::string::npos || device_id.find('\0') != std::string::npos) {
    return Err(fmt::format("Invalid device id {}: it must be the name of one folder",
                           models::json::debug_quote(device_id)));
  }
  return {};
}

Result<std::vector<RemoteDb>, std::error_code> list_remote_dbs(const fs::path& base) {
  // Tested first because list_folder reports a missing folder as an error, while here it means
  // that there are no peers yet.
  if (!metadata_readable(base)) return std::vector<RemoteDb>{};
  auto hosts = list_folder(base);
  if (!hosts) return Err(hosts.error());
  if (hosts->item_error) {
    log::warn(kDiscoveryTarget, "list_remote_dbs: skipping unreadable entry in {}: {}",
              quoted_path(base), hosts->item_error.message());
  }
  std::vector<RemoteDb> found;
  for (const auto& host : hosts->entries) {
    auto hostname = layout_folder_name(host);
    if (!hostname) continue;
    for (const auto& device : list_best_effort(host.path(), "list_remote_dbs: cannot read host dir",
                                               "list_remote_dbs: skipping unreadable entry in")) {
      // Files are rejected here, so a device folder of the 2-level layout, visited as if it were a
      // host, adds nothing when it holds only files.
      auto device_id = layout_folder_name(device);
      if (!device_id) continue;
      for (const auto& file :
           list_best_effort(device.path(), "list_remote_dbs: cannot read device dir",
                            "list_remote_dbs: skipping unreadable entry in")) {
        if (!is_regular_file(file) || !has_db_extension(file.path())) continue;
        std::error_code size_ec;
        uint64_t size = file.file_size(size_ec);
        // A database whose size cannot be read is still listed, with size 0.
        found.push_back(RemoteDb{*hostname, *device_id, file.path(), size_ec ? 0 : size});
      }
    }
  }
  return found;
}

Result<PickedRemotes, std::error_code> find_remotes(const fs::path& base,
                                                    const std::string& own_device_id,
                                                    const std::optional<fs::path>& filter) {
  // Unlike in list_remote_dbs, a missing base is an error here.
  auto listing = list_folder(base);
  if (!listing) return Err(listing.error());
  if (listing->item_error) {
    log::warn(kDiscoveryTarget, "find_remotes: skipping unreadable entry in {}: {}",
              quoted_path(base), listing->item_error.message());
  }
  std::vector<fs::path> paths;
  for (const auto& folder : listing->entries) {
    if (!is_folder(folder) || is_hidden_name(folder.path())) continue;
    for (const auto& file :
         list_best_effort(folder.path(), "find_remotes: skipping unreadable host dir",
                          "find_remotes: skipping unreadable entry in")) {
      if (has_db_extension(file.path())) paths.push_back(file.path());
    }
  }
  std::vector<RemoteDb> dbs;
  for (const auto& path : paths) {
    if (display_path(path).find(own_device_id) != std::string::npos) continue;
    // Filtering comes before remote_db_from_path, which reads the file's size, so excluded paths
    // cost no such call.
    if (filter && !path_starts_with(path, *filter)) continue;
    if (auto db = remote_db_from_path(path)) dbs.push_back(std::move(*db));
  }
  return pick_largest_per_device(std::move(dbs));
}

PickedRemotes pick_largest_per_device(std::vector<RemoteDb> dbs) {
  // Groups in the order of their first record; each group in input order.
  std::vector<std::vector<size_t>> groups;
  // Maps a device id to its index in `groups`. try_emplace is given groups.size(), the index that
  // the new group takes when it is appended right after.
  std::map<std::string, size_t> group_of;
  for (size_t i = 0; i < dbs.size(); ++i) {
    auto [it, added] = group_of.try_emplace(dbs[i].device_id, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  PickedRemotes picked;
  for (const auto& group : groups) {
    std::vector<DbCandidate> candidates;
    for (size_t i : group) candidates.push_back({dbs[i].path, dbs[i].size});
    // pick_best_db returns a position within `candidates`, which runs parallel to `group`; group[]
    // turns it into an index of `dbs`. With group {1, 4} and answer 1, best is 4. A group is never
    // empty, and a test.db is ruled out only by a sync.db that is itself eligible, so there is
    // always an answer.
    size_t best = group[pick_best_db(candidates).value_or(0)];
    if (group.size() > 1) {
      std::string others = "[";
      for (size_t i : group) {
        if (i == best) continue;
        if (others.size() > 1) others += ", ";
        others += models::json::debug_quote(
            fmt::format("{} ({} bytes)", display_path(dbs[i].path), dbs[i].size));
      }
      others += "]";
      log::warn(kDiscoveryTarget,
                "device_id {} appears under {} folders; using largest {} ({} bytes), skipping: {}",
                dbs[best].device_id, group.size(), display_path(dbs[best].path), dbs[best].size,
                others);
      for (size_t i : group) {
        if (i == best) continue;
        std::string reason = fmt::format("duplicate device_id {}; kept larger {}", dbs[i].device_id,
                                         display_path(dbs[best].path));
        picked.skipped.push_back({dbs[i], std::move(reason)});
      }
    }
    picked.selected.push_back(dbs[best]);
  }
  // The groups are in order of first appearance, which depends on the folder listing; sorting
  // makes the result independent of it for distinct paths.
  std::stable_sort(picked.selected.begin(), picked.selected.end(), remote_db_less);
  std::stable_sort(picked.skipped.begin(), picked.skipped.end(),
                   [](const SkippedRemote& a, const SkippedRemote& b) {
                     return path_less(a.db.path, b.db.path);
                   });
  return picked;
}

// Takes the largest eligible candidate in one pass. With sync.db at 10 bytes and test.db at 50 in
// the same folder, sync.db wins; were they in different folders, test.db would.
std::optional<size_t> pick_best_db(const std::vector<DbCandidate>& candidates) {
  auto eligible = [&](size_t i) {
    const fs::path& p = candidates[i].path;
    if (p.filename() != "test.db") return true;
    for (const auto& other : candidates) {
      // Neither parent sorting before the other means that they are equal component by component.
      if (other.path.filename() == "sync.db" &&
          !path_less(other.path.parent_path(), p.parent_path()) &&
          !path_less(p.parent_path(), other.path.parent_path())) {
        return false;
      }
    }
    return true;
  };
  std::optional<size_t> best;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!eligible(i)) continue;
    // On equal sizes the smaller path wins, whatever the input order: of h1/d/x.db and h2/d/x.db
    // at 30 bytes each, the first is chosen.
    if (!best || candidates[i].size > candidates[*best].size ||
        (candidates[i].size == candidates[*best].size &&
         !path_less(candidates[*best].path, candidates[i].path))) {
      best = i;
    }
  }
  return best;
}

bool is_db_file(const fs::directory_entry& entry) {
  return is_regular_file(entry) && has_db_extension(entry.path());
}

// Folders that cannot be listed are passed over without a log line, and hidden subfolders are
// included, unlike in the walks above.
std::vector<fs::directory_entry> list_host_db_files(const fs::path& host) {
  std::vector<fs::directory_entry> files;
  auto hosts = list_folder(host);
  if (!hosts) return files;
  for (const auto& sub : hosts->entries) {
    if (!is_folder(sub)) continue;
    auto listing = list_folder(sub.path());
    if (!listing) continue;
    for (const auto& file : listing->entries) {
      if (is_db_file(file)) files.push_back(file);
    }
  }
  return files;
}

std::optional<RemoteDb> remote_db_from_path(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A file directly under the root, or a bare file name, has no folder to take a device id from.
  if (parent.empty() || !parent.has_filename()) return std::nullopt;
  auto device_id = utf8_name(parent);
  if (!device_id) return std::nullopt;
  RemoteDb db;
  db.device_id = std::move(*device_id);
  fs::path grand = parent.parent_path();
  // /s/h1/d1/x.db gives host h1 and device d1. For the 2-level /s/d1/x.db the host name is "s",
  // the sync folder's own name; it stays empty when nothing is above the device folder or the name
  // is not UTF-8.
  if (grand.has_filename()) db.hostname = utf8_name(grand).value_or("");
  db.path = path;
  std::error_code ec;
  uint64_t size = fs::file_size(path, ec);
  db.size = ec ? 0 : size;
  return db;
}

}  // namespace qx::sync::engine
