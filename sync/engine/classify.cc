/*
 * Lists what lies in the sync folder and turns the list into text that tells a user why something
 * was not pulled. classify_sync_folder first takes the databases that list_remote_dbs finds, then
 * walks the top level for what that search did not report, and sorts the result by path. The host
 * names met in the first pass steer the second, so that a host folder's nested databases are not
 * listed twice. diagnose_pull runs this scan, compares it with the paths a pull chose and formats
 * the lines.
 */
#include "sync/engine/classify.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "sync/engine/paths.h"
#include "sync/engine/peer_discovery.h"

namespace qx::sync::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOwnNote = "own device_id, excluded from pull";

// Two paths count as the same when neither sorts before the other, so a match follows path_less,
// the order the entries are sorted by, and not operator==.
bool contains_path(const std::vector<fs::path>& paths, const fs::path& p) {
  return std::any_of(paths.begin(), paths.end(),
                     [&](const fs::path& x) { return !path_less(x, p) && !path_less(p, x); });
}

std::optional<uint64_t> size_of(const fs::path& path) {
  std::error_code ec;
  // The error_code overload reports a failure in ec instead of throwing; its return value then
  // means nothing, so ec is tested first. size_text shows the missing size as "-".
  uint64_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

SyncFolderEntry entry_for_db_file(const fs::path& path, EntryLayout layout,
                                  std::optional<std::string> hostname,
                                  std::optional<std::string> device_id,
                                  const std::optional<std::string>& own) {
  SyncFolderEntry e;
  e.size = size_of(path);
  e.path = path;
  e.db_path = path;
  e.layout = layout;
  // With a known device id only an exact match makes the file this device's own; without one, the
  // own id appearing anywhere in the displayed path is enough. This has to be worked out before
  // device_id is moved into the entry below.
  bool is_own =
      own && (device_id ? *device_id == *own : display_path(path).find(*own) != std::string::npos);
  e.hostname = std::move(hostname);
  e.device_id = std::move(device_id);
  e.entry_class = is_own ? EntryClass::kOwnStaging : EntryClass::kPeer;
  if (is_own) e.note = std::string(kOwnNote);
  return e;
}

SyncFolderEntry folder_entry(const fs::path& path, std::optional<std::string> hostname,
                             std::optional<std::string> device_id, std::string note,
                             EntryLayout layout) {
  // db_path, size and entry_class keep their defaults, so the entry reads as unrecognised, and
  // diagnose_pull passes over it both when it looks for unselected peers and when it groups by
  // device.
  SyncFolderEntry e;
  e.path = path;
  e.hostname = std::move(hostname);
  e.device_id = std::move(device_id);
  e.note = std::move(note);
  e.layout = layout;
  return e;
}

// Step 9 of the walk: a top-level folder that is not a known host folder.
Result<void, std::error_code> classify_other_folder(const fs::path& folder,
                                                    const std::optional<std::string>& own,
                                                    std::vector<SyncFolderEntry>& out) {
  auto listing = list_folder(folder);
  if (!listing) return Err(listing.error());
  if (listing->item_error) return Err(listing->item_error);
  auto name = utf8_name(folder);
  std::vector<fs::path> subfolders, dbs;
  for (const auto& item : listing->entries) {
    if (is_folder(item)) {
      subfolders.push_back(item.path());
    } else if (has_db_extension(item.path())) {
      dbs.push_back(item.path());
    }
  }
  for (const auto& db : dbs)
    out.push_back(entry_for_db_file(db, EntryLayout::kTwoLevel, {}, name, own));
  bool any_nested_db = false;
  for (const auto& sub : subfolders) {
    auto inner = list_folder(sub);
    if (!inner) return Err(inner.error());
    if (inner->item_error) return Err(inner->item_error);
    auto sub_name = utf8_name(sub);
    bool found = false;
    for (const auto& item : inner->entries) {
      if (!has_db_extension(item.path())) continue;
      found = true;
      out.push_back(entry_for_db_file(item.path(), EntryLayout::kThreeLevel, name, sub_name, own));
    }
    any_nested_db = any_nested_db || found;
    if (!found) {
      out.push_back(folder_entry(sub, name, sub_name, "hostname/device_id folder with no .db",
                                 EntryLayout::kThreeLevel));
    }
  }
  // The folder itself is listed only when nothing inside it produced an entry; one that holds just
  // a text file, for instance, ends up here.
  if (dbs.empty() && !any_nested_db && subfolders.empty()) {
    out.push_back(folder_entry(folder, std::nullopt, name, "directory with no database",
                               EntryLayout::kNeither));
  }
  return {};
}

}  // namespace

std::string_view layout_text(EntryLayout layout) {
  switch (layout) {
    case EntryLayout::kTwoLevel:
      return "2-level";
    case EntryLayout::kThreeLevel:
      return "3-level";
    case EntryLayout::kNeither:
      break;
  }
  return "-";
}

std::string_view class_text(EntryClass entry_class) {
  switch (entry_class) {
    case EntryClass::kPeer:
      return "peer";
    case EntryClass::kOwnStaging:
      return "own-staging";
    case EntryClass::kUnrecognised:
      break;
  }
  return "unrecognised";
}

Result<std::vector<SyncFolderEntry>, std::error_code> classify_sync_folder(
    const fs::path& sync_dir, const std::optional<std::string>& own) {
  auto discovered = list_remote_dbs(sync_dir);
  if (!discovered) return Err(discovered.error());
  std::vector<fs::path> chosen;
  for (const auto& db : pick_largest_per_device(*discovered).selected) chosen.push_back(db.path);
  std::set<std::string> known_hosts;
  std::vector<SyncFolderEntry> entries;
  for (const auto& db : *discovered) {
    known_hosts.insert(db.hostname);
    SyncFolderEntry e;
    e.size = db.size;
    e.hostname = db.hostname;
    e.device_id = db.device_id;
    e.path = db.path;
    e.db_path = db.path;
    e.layout = EntryLayout::kThreeLevel;
    e.entry_class = EntryClass::kPeer;
    // The own id is tested first, so a smaller second database of this device is noted as its own
    // and not as a duplicate.
    if (own && *own == db.device_id) {
      e.entry_class = EntryClass::kOwnStaging;
      e.note = std::string(kOwnNote);
    } else if (chosen.empty() || !contains_path(chosen, db.path)) {
      e.note = fmt::format("duplicate device_id {}; pull keeps the largest db only", db.device_id);
    }
    entries.push_back(std::move(e));
  }
  // Moves entries out, so it may run just once, as the last act before returning. The stable sort
  // keeps equal paths in the order they were found.
  auto sort_entries = [&] {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SyncFolderEntry& a, const SyncFolderEntry& b) {
                       return path_less(a.path, b.path);
                     });
    return std::move(entries);
  };
  if (!metadata_readable(sync_dir)) return sort_entries();
  auto top = list_folder(sync_dir);
  if (!top) return Err(top.error());
  if (top->item_error) return Err(top->item_error);
  for (const auto& item : top->entries) {
    const fs::path& p = item.path();
    // Top-level files are listed even when their name begins with a dot; the dot test further down
    // applies to folders only. They keep the default class and layout, unrecognised and "-".
    if (is_regular_file(item)) {
      SyncFolderEntry e;
      e.path = p;
      e.size = size_of(p);
      if (has_db_extension(p)) {
        e.db_path = p;
        e.note = "database at sync root; expected {device_id}/*.db or {hostname}/{device_id}/*.db";
      } else {
        e.note = "not a database";
      }
      entries.push_back(std::move(e));
      continue;
    }
    if (!is_folder(item)) continue;
    std::string shown = display_path(p.filename());
    if (!shown.empty() && shown[0] == '.') continue;
    auto name = utf8_name(p);
    // Nested databases of a known host are in the list already, so only those lying directly in
    // its folder are added, with the folder's name as device id. Its subfolders without a database
    // get no entry, unlike those in classify_other_folder.
    if (name && known_hosts.count(*name) > 0) {
      auto listing = list_folder(p);
      if (!listing) return Err(listing.error());
      if (listing->item_error) return Err(listing->item_error);
      for (const auto& file : listing->entries) {
        if (is_regular_file(file) && has_db_extension(file.path())) {
          entries.push_back(
              entry_for_db_file(file.path(), EntryLayout::kTwoLevel, std::nullopt, name, own));
        }
      }
      continue;
    }
    if (auto r = classify_other_folder(p, own, entries); !r) return Err(r.error());
  }
  return sort_entries();
}

std::string size_text(std::optional<uint64_t> size) {
  if (!size) return "-";
  if (*size < 1024) return fmt::format("{} B", *size);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(*size) / 1024.0;
  size_t unit = 0;
  // Divides until the value drops below 1024 or the units run out: 1572864 bytes become 1536 KB
  // and then 1.5 MB. TB is the last unit, so beyond it the number just grows.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  // fmt rounds the exact binary value to one decimal, ties to even.
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string format_sync_entry(const SyncFolderEntry& entry) {
  std::string line =
      fmt::format("  [{:<12} {}] {}  {}", class_text(entry.entry_class), layout_text(entry.layout),
                  display_path(entry.path), size_text(entry.size));
  if (entry.note) line += fmt::format("\n    not pulled: {}", *entry.note);
  return line;
}

std::vector<std::string> diagnose_pull(const fs::path& sync_dir,
                                       const std::optional<std::string>& own_device_id,
                                       const std::vector<fs::path>& chosen) {
  std::optional<std::string> own = own_device_id;
  // When a file has no device id, entry_for_db_file looks for the own id inside the path, and an
  // empty string is found in every path, which would make such files this device's own.
  if (own && own->empty()) own.reset();
  std::vector<std::string> lines;
  auto entries = classify_sync_folder(sync_dir, own);
  if (!entries) {
    lines.push_back(fmt::format("Could not scan sync dir {}: {}", display_path(sync_dir),
                                entries.error().message()));
    return lines;
  }
  if (!chosen.empty()) {
    std::vector<const SyncFolderEntry*> unselected;
    for (const auto& e : *entries) {
      if (e.entry_class != EntryClass::kPeer || !e.db_path || contains_path(chosen, *e.db_path))
        continue;
      // Without an own id nothing is classed as own staging, so a 2-level database here may be
      // this device's own; it is left out rather than reported as a missed peer.
      if (!own && e.layout == EntryLayout::kTwoLevel) continue;
      unselected.push_back(&e);
    }
    if (!unselected.empty()) {
      lines.push_back(
          fmt::format("Found {} peer db(s) that pull did not select:", unselected.size()));
      for (const auto* e : unselected) lines.push_back(format_sync_entry(*e));
    }
  } else {
    lines.push_back(fmt::format(
        "Found 0 remote db files to pull from {}. Zero peers in a configured sync dir is usually "
        "a layout or setup problem, not a no-op.",
        display_path(sync_dir)));
    for (const auto& e : *entries) lines.push_back(format_sync_entry(e));
    if (entries->empty()) {
      lines.push_back("  (sync directory is empty aside from what this process creates)");
    }
  }
  // The groups hold pointers into *entries, which must not change from here on. Own databases are
  // grouped together with those of peers, and the map gives the warnings in order of device id.
  std::map<std::string, std::vector<const SyncFolderEntry*>> by_device;
  for (const auto& e : *entries) {
    if (e.device_id && e.db_path) by_device[*e.device_id].push_back(&e);
  }
  for (const auto& [device, group] : by_device) {
    if (group.size() < 2) continue;
    std::string places;
    for (const auto* e : group) {
      if (!places.empty()) places += ", ";
      places += e->hostname ? *e->hostname : display_path(e->path);
    }
    lines.push_back(fmt::format(
        "device_id {} appears under {} folders: {} \u2014 pulling both can truncate history",
        device, group.size(), places));
  }
  return lines;
}

}  // namespace qx::sync::engine
